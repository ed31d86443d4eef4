/*
 * Decides which paths a server may use and picks the working folders for threads and one-off
 * requests. A client's text is first resolved to a canonical path, then `Workspace::admits`
 * dispatches on the form: a parent's granted list, a fixed root plus its worktrees, or the
 * machine's roots, scratch base and trust decisions. Resolving must come first, because the
 * admission tests compare path components and would be misled by links or "..". The machine form
 * consults the disk and the configuration during the check, so its answers can change between
 * calls.
 */
#include "dovek-app-server/workspace/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "config/config.h"
#include "config/trust.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_app_server::workspace {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

WorkspaceError from_io(const IoError& e) {
  // `detail` stays empty because `to_string` has a fixed text for Missing.
  if (e.kind() == ErrorKind::NotFound) return {.kind = WorkspaceError::Kind::Missing, .detail = {}};
  return {.kind = WorkspaceError::Kind::Unreadable, .detail = e.message()};
}

WorkspaceError invalid(std::string text) { return {.kind = WorkspaceError::Kind::Invalid, .detail = std::move(text)}; }

WorkspaceError outside() { return {.kind = WorkspaceError::Kind::Outside, .detail = {}}; }

namespace {

bool is_folder(const fs::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISDIR(st->st_mode);
}

// A root counts as inside itself, and matching is by whole components, so /codex does not lie
// inside /code.
bool lies_inside_any(const fs::path& p, const std::vector<fs::path>& roots) {
  return std::ranges::any_of(roots, [&](const fs::path& r) { return dovek_fs::path::starts_with_components(p, r); });
}

std::optional<dovek_config::Config> load_trust_config(const dovek_config::paths::Paths& paths) {
  auto config = dovek_config::Config::load(paths);
  if (!config) {
    dovek_log::warn("dovek_app_server::workspace", "could not read workspace trust",
                    {{"error", config.error().to_string()}});
    // Callers treat this as no trust at all: `machine_admits` refuses the path and `root_list`
    // reports just the configured roots.
    return std::nullopt;
  }
  return std::move(*config);
}

// The scratch base as it stands: an existing folder at that very path (no link), made canonical.
std::optional<fs::path> live_scratch(const fs::path& scratch) {
  // `symlink_status` does not follow a link in the last component, so a scratch base that is
  // itself a link is turned down. Links higher up are accepted and resolved by `real_path` below.
  auto st = dovek_fs::file::symlink_status(scratch);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  auto real = dovek_fs::file::real_path(scratch);
  if (!real) return std::nullopt;
  return std::move(*real);
}

// Tries the configured roots, then the scratch base, then the trust decisions; the first that
// accepts wins, so the configuration is loaded only when the others did not settle it.
bool machine_admits(const Workspace::Machine& m, const fs::path& path) {
  if (lies_inside_any(path, m.roots)) return true;
  if (m.scratch) {
    // The base itself is excluded: with a base of /s, /s/x is admitted here and /s is not, so this
    // branch does not hand out the folder that holds the other requests' folders.
    if (auto scratch = live_scratch(*m.scratch); scratch && dovek_fs::path::starts_with_components(path, *scratch) &&
                                                 !dovek_fs::path::same_components(path, *scratch))
      return true;
  }
  if (!m.trust) return false;
  fs::path folder = path;
  // Trust is looked up for a folder, so a file is judged by the folder that holds it.
  if (!is_folder(path)) {
    auto up = dovek_fs::path::parent(path);
    if (!up || up->empty()) return false;
    folder = std::move(*up);
  }
  auto target = dovek_config::trust::resolve_trust_target(folder, m.env);
  if (!target) return false;
  auto config = load_trust_config(*m.trust);
  if (!config) return false;
  return config->trust_decision(*target) == dovek_config::trust::TrustLevel::Trusted;
}

// Creates the scratch base with its missing parents, then checks it is a real folder there.
[[nodiscard]] std::expected<fs::path, WorkspaceError> ensure_scratch_base(const fs::path& scratch) {
  std::vector<fs::path> missing;
  // Collects from the deepest folder upwards and stops at the first ancestor that exists. For
  // /h/s/t with just /h present, `missing` becomes /h/s/t, /h/s.
  for (std::optional<fs::path> p = scratch; p && !p->empty(); p = dovek_fs::path::parent(*p)) {
    if (dovek_fs::file::status(*p)) break;
    missing.push_back(*p);
  }
  // Walks the list backwards so that a parent is made before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = dovek_fs::file::make_dir(*it);
    // AlreadyExists is tolerated because another request may have made the folder since the walk
    // above. It may also be something other than a folder, which the `live_scratch` call then
    // catches.
    if (!made && made.error().kind() != ErrorKind::AlreadyExists) return std::unexpected(from_io(made.error()));
  }
  auto real = live_scratch(scratch);
  if (!real) return std::unexpected(outside());
  return std::move(*real);
}

// A folder that is removed with everything in it when the last copy of the guard goes.
struct TempFolder {
  explicit TempFolder(fs::path p) : path(std::move(p)) {}
  // A copy would delete the folder while the other object still stood for it, so sharing goes
  // through a `shared_ptr`.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  fs::path path;

  ~TempFolder() {
    std::error_code ec;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::expected<Workspace, IoError> Workspace::fixed(const fs::path& root) {
  auto real = dovek_fs::file::real_path(root);
  if (!real) return std::unexpected(real.error());
  // `extra` sits behind a shared pointer, so copies of the workspace see the same worktrees and
  // the const `admit_created_worktree` can add to them.
  return Workspace(Fixed{.root = std::move(*real), .extra = std::make_shared<parent::ParentRoots>()});
}

// `canonical` must already be resolved. The visitor needs an overload for each form, so a new form
// in the variant does not compile until its rule is written here.
bool Workspace::admits(const fs::path& canonical) const {
  struct Visit {
    const fs::path& path;
    bool operator()(const Parent& p) const { return p.roots->contains(path); }
    bool operator()(const Fixed& f) const {
      return dovek_fs::path::starts_with_components(path, f.root) || f.extra->contains(path);
    }
    bool operator()(const Machine& m) const { return machine_admits(m, path); }
  };
  return std::visit(Visit{canonical}, form_);
}

bool Workspace::admits_worktrees() const {
  struct Visit {
    bool operator()(const Parent&) const { return false; }
    bool operator()(const Fixed&) const { return true; }
    bool operator()(const Machine& m) const { return m.trust.has_value(); }
  };
  return std::visit(Visit{}, form_);
}

std::expected<fs::path, WorkspaceError> Workspace::thread_cwd(const std::optional<std::string>& cwd) const {
  if (const auto* f = std::get_if<Fixed>(&form_)) {
    if (!cwd) return f->root;
    auto path = resolve_existing(*cwd);
    if (!path) return path;
    if (!admits(*path)) return std::unexpected(outside());
    // A subfolder of the root is refused: only the root itself or an admitted worktree.
    if (!dovek_fs::path::same_components(*path, f->root) && !f->extra->contains(*path))
      return std::unexpected(outside());
    if (!is_folder(*path)) return std::unexpected(invalid("cwd must be a folder"));
    return path;
  }
  if (!cwd) {
    // `machine()` is null for the parent form, which therefore needs a cwd just like a machine
    // without a scratch base.
    const auto* m = machine();
    if (!m || !m->scratch) return std::unexpected(invalid("cwd is required"));
    auto base = ensure_scratch_base(*m->scratch);
    if (!base) return std::unexpected(base.error());
    auto id = dovek_formats::Uuid::v4();
    if (!id) return std::unexpected(from_io(IoError::from_errno(EIO)));
    fs::path folder = *base / id->to_string();
    // Unlike in `ensure_scratch_base`, an existing folder is an error here, so a thread is not
    // given a folder that was there before.
    if (auto made = dovek_fs::file::make_dir(folder); !made) return std::unexpected(from_io(made.error()));
    return folder;
  }
  return check_working_folder(*this, *cwd);
}

std::expected<PromptCwd, WorkspaceError> Workspace::prompt_cwd(const std::optional<std::string>& cwd) const {
  const auto* m = machine();
  // Only a machine with a scratch base and no cwd gets a temporary folder. The other cases follow
  // the rules of `thread_cwd`, and their null guard means that nothing is deleted afterwards.
  if (cwd || !m || !m->scratch) {
    auto folder = thread_cwd(cwd);
    if (!folder) return std::unexpected(folder.error());
    return PromptCwd{.path = std::move(*folder), .guard = nullptr};
  }
  auto base = ensure_scratch_base(*m->scratch);
  if (!base) return std::unexpected(base.error());
  auto made = dovek_fs::file::make_temp_dir(*base / ".tmp");
  if (!made) return std::unexpected(from_io(made.error()));
  // The guard takes its own copy of the path, because `*made` is moved into the result on the next
  // line.
  auto guard = std::make_shared<const TempFolder>(*made);
  return PromptCwd{.path = std::move(*made), .guard = std::move(guard)};
}

std::expected<void, WorkspaceError> Workspace::admit_created_worktree(const fs::path& path) const {
  auto real = dovek_fs::file::real_path(path);
  if (!real) return std::unexpected(from_io(real.error()));
  if (!dovek_fs::path::same_components(*real, path) || !is_folder(*real)) return std::unexpected(outside());
  if (const auto* f = std::get_if<Fixed>(&form_)) {
    if (dovek_fs::path::same_components(*real, f->root)) return {};
    std::vector<std::string> list;
    // `replace` overwrites the whole list, so the earlier worktrees must be passed again.
    // `snapshot` leaves out those that have gone from the disk; a single missing one would make
    // `replace` refuse the new worktree too.
    for (const auto& p : f->extra->snapshot()) list.push_back(p.native());
    list.push_back(dovek_fs::path::path_to_text(path));
    return f->extra->replace(list);
  }
  // The other forms record nothing: the new folder must already fall under what they admit.
  auto resolved = resolve_existing(dovek_fs::path::path_to_text(path));
  if (!resolved) return std::unexpected(resolved.error());
  if (!admits(*resolved)) return std::unexpected(outside());
  return {};
}

std::vector<fs::path> Workspace::root_list() const {
  struct Visit {
    std::vector<fs::path> operator()(const Parent& p) const { return p.roots->snapshot(); }
    std::vector<fs::path> operator()(const Fixed& f) const {
      std::vector<fs::path> out{f.root};
      for (auto& p : f.extra->snapshot()) out.push_back(std::move(p));
      return out;
    }
    std::vector<fs::path> operator()(const Machine& m) const {
      std::vector<fs::path> out = m.roots;
      if (m.trust) {
        if (auto config = load_trust_config(*m.trust)) {
          const dovek_config::trust::TrustKeys keys(config->projects);
          for (const auto& root : config->trusted_roots()) {
            auto target = dovek_config::trust::resolve_trust_target(root, m.env);
            if (!target) continue;
            auto source = keys.source(*target);
            if (source && source->level == dovek_config::trust::TrustLevel::Trusted) out.push_back(root);
          }
        }
      }
      // Drops folders that no longer exist and those nested in another root, so a trusted folder
      // below the home folder is not listed separately.
      return normalize_roots(std::move(out));
    }
  };
  return std::visit(Visit{}, form_);
}

std::expected<std::vector<fs::path>, IoError> canonical_root(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    auto real = dovek_fs::file::real_path(p);
    // A missing path is skipped, while another failure, such as a denied permission, discards the
    // whole result.
    if (!real && real.error().kind() == ErrorKind::NotFound) continue;
    if (!real) return std::unexpected(real.error());
    out.push_back(std::move(*real));
  }
  return normalize_roots(std::move(out));
}

std::expected<fs::path, WorkspaceError> check_working_folder(const Workspace& workspace, const std::string& text) {
  auto path = resolve_existing(text);
  if (!path) return path;
  // Admission is tested before the folder check, so an existing file outside the workspace is
  // reported as outside, not as a non-folder.
  if (!workspace.admits(*path)) return std::unexpected(outside());
  if (!is_folder(*path)) return std::unexpected(invalid("cwd must be a folder"));
  return path;
}

std::expected<fs::path, WorkspaceError> check_repository_path(const Workspace& workspace, std::string_view bytes) {
  if (!dovek_text::is_valid_utf8(bytes)) return std::unexpected(invalid("unsupported repository path"));
  auto path = resolve_existing(std::string(bytes));
  if (!path) return path;
  // There is no folder check here, so a file inside an admitted folder passes.
  if (!workspace.admits(*path)) return std::unexpected(outside());
  return path;
}

}  // namespace dovek_app_server::workspace
