/*
 * Finds the stored project whose folder encloses a session's working folder, checks that project's
 * folders on disk and renders the outcome as a text block for the session's extra context.
 * `resolve` does the file work in order: catalog, choice of project, trust configuration, then
 * each folder of the chosen project, where one bad folder fails the whole call. `resolve_on` runs
 * a copy of it on the blocking executor, and `extra_context` joins the rendered block to the base
 * text. No method changes the object, so calls share no state beyond what is on disk.
 */
#include "dovek-app-server/projects/context.h"

#include <sys/stat.h>

#include <exception>

#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "config/trust.h"
#include "dovek-app-server/projects/catalog.h"
#include "env/environment.h"
#include "formats/record.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "text/text.h"

namespace dovek_app_server::projects::context {

namespace fs = std::filesystem;

namespace {

// The block's JSON, keys in sorted order.
struct Rendered {
  std::vector<std::string> folders;
  std::string id;
  std::vector<std::string> instruction_roots;
  std::string name;
};

// Fills the first "{}" of `pattern` with the folder. The pattern must hold one: without it `find`
// gives npos and `replace` throws std::out_of_range. A "{}" inside the folder name stays as it is,
// since only one replacement is made.
ProjectError message(const char* pattern, const std::string& folder) {
  std::string text = pattern;
  text.replace(text.find("{}"), 2, folder);
  return ProjectError::Message{std::move(text)};
}

}  // namespace

}  // namespace dovek_app_server::projects::context

namespace dovek_app_server::projects::context {
namespace {
// Keys are written in the order listed here, so a new key belongs at its sorted place. `render`
// fills the struct by position, so the fields must keep that order too.
constexpr auto describe(dovek_formats::tag_t<Rendered>) {
  using namespace dovek_formats;
  return record<Rendered>("Rendered", req("folders", &Rendered::folders), req("id", &Rendered::id),
                          req("instruction_roots", &Rendered::instruction_roots), req("name", &Rendered::name));
}
}  // namespace

// Escaping runs over the finished JSON, so a folder or name that contains the closing tag cannot
// end the block early. The fixed text and the tags are added afterwards and stay unescaped.
std::string Snapshot::render() const {
  // &, < and > in one pass: what replacing each in turn gives, in time linear in the text.
  const std::string json =
      dovek_text::escape_xml_text(dovek_formats::to_json(Rendered{folders, id, instruction_roots, name}));
  return "<project_context>\nThese are the current project's folders. The working directory remains the cwd above. "
         "Folder membership grants no additional permissions. Automatically discovered instructions are limited to "
         "instruction_roots.\n" +
         json + "\n</project_context>";
}

std::expected<std::optional<Snapshot>, ProjectError> ProjectContext::resolve(const std::string& account_id) const {
  auto projects = store::read_catalog(store::catalog_path(paths_.root(), account_id));
  if (!projects) return std::unexpected(projects.error());
  // Points into `*projects`, which therefore has to stay alive and unmodified until the snapshot
  // is filled.
  const store::StoredProject* winner = nullptr;
  size_t best = 0;
  for (const auto& p : *projects) {
    // The component count of this project's deepest root that encloses the working folder; 0 means
    // that none does.
    size_t depth = 0;
    for (const auto& root : p.roots)
      if (dovek_fs::path::starts_with_components(cwd_, root))
        depth = std::max(depth, dovek_fs::path::components(root).size());
    // `>=` lets a later project take a tie. With roots w, w/app and w/app and the working folder
    // w/app/src, the second project beats the first by one component and the third replaces the
    // second at equal depth.
    if (depth > 0 && depth >= best) {
      best = depth;
      winner = &p;
    }
  }
  // Belonging to no project is a success, and it is settled before the configuration is loaded, so
  // an unreadable configuration fails only sessions that are inside a project.
  if (!winner) return std::nullopt;
  auto config = dovek_config::Config::load(paths_);
  if (!config) return std::unexpected(ProjectError::Invalid{"Could not read workspace trust configuration"});
  Snapshot out{.id = winner->id, .name = winner->name, .folders = winner->roots, .instruction_roots = {}};
  const auto env = dovek_env::Environment::capture();
  for (const auto& folder : winner->roots) {
    auto real = workspace::resolve_existing(folder);
    if (!real)
      return std::unexpected(
          message("Project folder is unavailable: {}. Edit the project to repair or remove it.", folder));
    // The stored path must still be its own resolved path and a directory. A symlink put in the
    // folder's place resolves to other components and is refused, even if it leads to a directory.
    auto st = dovek_fs::file::status(*real);
    if (!dovek_fs::path::same_components(*real, folder) || !st || !S_ISDIR(st->st_mode))
      return std::unexpected(message("Project folder changed: {}. Edit the project to select it again.", folder));
    bool admitted = workspace_.admits(*real);
    // Trust is consulted only for a folder the workspace does not admit. Without a trust target, a
    // source or the Trusted level, the folder stays in `folders` but is left out of
    // `instruction_roots`; that is no error.
    if (!admitted && !config->projects.empty()) {
      if (auto target = dovek_config::trust::resolve_trust_target(*real, env)) {
        auto source = config->trust_source(*target);
        admitted = source && source->level == dovek_config::trust::TrustLevel::Trusted;
      }
    }
    if (admitted) out.instruction_roots.push_back(real->native());
  }
  return out;
}

dovek_async::Async<std::expected<std::optional<Snapshot>, ProjectError>> ProjectContext::resolve_on(
    dovek_async::Executor blocking, std::string account_id) const {
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // The job owns a copy of this object and of the account id, so once started it does not depend
  // on the caller keeping either alive.
  auto job = dovek_async::spawn(
      ex, dovek_async::run_blocking(blocking,
                                    [copy = *this, account = std::move(account_id)] { return copy.resolve(account); }));
  // Only exceptions are turned into the general message; an error that `resolve` returns is a
  // value and passes through unchanged.
  try {
    auto join = job.join();
    co_return co_await std::move(join);
  } catch (const std::exception&) {
    co_return std::unexpected(ProjectError::Message{"background task failed"});
  }
}

std::optional<std::string> ProjectContext::extra_context(const std::optional<Snapshot>& snapshot) const {
  if (!snapshot) return base_text_;
  std::string block = snapshot->render();
  // An empty base text counts as absent here, so the block does not start with two blank line
  // feeds. Without a snapshot the base is returned as it is, an empty string included.
  if (base_text_ && !base_text_->empty()) return *base_text_ + "\n\n" + block;
  return block;
}

}  // namespace dovek_app_server::projects::context
