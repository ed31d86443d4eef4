/*
 * Turns a launch request into a detached remote run. The repository arguments are first trimmed,
 * checked and split into local paths and remote URLs; after that a run id is made and the slot is
 * claimed, so a refused request leaves the slot as it was. The claimed run, the sources and the
 * request text then move into one RunTask, which run_task owns until it frees the slot. Status and
 * stop go straight to the same slot, with the tool's run kind mapped to the slot's own.
 */
#include "dovek-runtime/cloud_tasks/megaplan/launch.h"

#include <set>
#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "dovek-runtime/cloud_tasks/megaplan/run.h"
#include "env/environment.h"
#include "formats/url.h"
#include "formats/uuid.h"
#include "text/utf8.h"

namespace dovek_runtime::cloud_tasks::megaplan {

using dovek_tools::megaplan::LaunchedRun;
using dovek_tools::megaplan::RunKind;

// Any kind other than CloudTask counts as Megaplan, RunKind::Planning among them.
CloudTaskKind kind_of(RunKind kind) {
  return kind == RunKind::CloudTask ? CloudTaskKind::CloudTask : CloudTaskKind::Megaplan;
}

namespace repos {

// A URL with nothing to remove is returned before serialize is reached, so its spelling stays
// exactly as the caller wrote it. Text that does not parse, such as "acme/slug", also passes
// through.
std::string redact_url(std::string_view url) {
  auto parsed = dovek_formats::Url::parse(url);
  if (!parsed) return std::string(url);
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return std::string(url);
  if (parsed->username().empty() && !parsed->has_password()) return std::string(url);
  parsed->set_username("");
  parsed->set_password("");
  return parsed->serialize();
}

RepoSpec resolve(std::string name, std::string_view spec) {
  // Redaction comes first, so the user name and password of an http(s) spec are gone before the
  // url is stored.
  std::string url = redact_url(spec);
  if (url.starts_with("git@") && url.find(':') != std::string::npos) {
    size_t colon = url.find(':');
    std::string host = url.substr(4, colon - 4);
    std::string_view path = std::string_view(url).substr(colon + 1);
    while (path.starts_with('/')) path.remove_prefix(1);
    url = "https://" + host + "/" + std::string(path);
  } else if (url.starts_with("ssh://")) {
    std::string_view rest = std::string_view(url).substr(6);
    if (rest.starts_with("git@")) rest.remove_prefix(4);
    url = "https://" + std::string(rest);
  }
  // Branch, commit and path stay unset, since a spec carries a URL and nothing else.
  return RepoSpec{.name = std::move(name), .url = std::move(url), .branch = {}, .checkout_sha = {}, .path = {}};
}

std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home) {
  if (!home || !(path == "~" || path.starts_with("~/"))) return std::string(path);
  // The parts are joined as strings: "/home/me" plus "/src/web" gives "/home/me/src/web". Joined
  // with the path operator, the absolute "/src/web" would replace the home folder.
  return home->string() + std::string(path.substr(1));
}

}  // namespace repos

namespace {

// Decided by the text alone, without looking at the disk. "acme/slug" is therefore remote even if
// such a folder exists, while "~other/x" is local although expand_home leaves it unchanged.
bool is_local(std::string_view spec) {
  return spec == "." || spec == ".." || spec == "./" || spec.starts_with("./") || spec.starts_with("../") ||
         spec.starts_with("/") || spec.starts_with("~");
}

// Walks code points, not bytes, because 0x80 to 0x9f also occur as continuation bytes: "É" is C3
// 89 in UTF-8 and must not be refused for its second byte.
bool has_control(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    auto d = dovek_text::decode(name, i);
    if (d.c < 0x20 || (d.c >= 0x7f && d.c <= 0x9f)) return true;
    i += d.len;
  }
  return false;
}

// The folder's last component as a path reads it: a trailing "/" or "." adds none, so "/a/b/"
// is named "b"; a root, "." or ".." is no name.
std::string default_name(const std::filesystem::path& cwd) {
  std::filesystem::path last;
  bool leading = true;
  for (const auto& part : cwd) {
    const bool here = part == ".";
    // "/work/app//" yields an empty last component and "/work/app/." a "."; both are passed over,
    // so "app" remains in each case.
    if (part.empty() || (here && !leading)) continue;
    leading = false;
    last = part;
  }
  std::string name = dovek_text::lossy_utf8(last.string());
  if (name.empty() || name == "." || name == ".." || last.has_root_directory() || last.has_root_name()) return "repo";
  return name;
}

}  // namespace

std::expected<CheckedRepos, std::string> check_repos(
    const std::optional<std::vector<dovek_tools::megaplan::MegaplanRepoArg>>& args, const std::filesystem::path& cwd,
    const std::optional<std::filesystem::path>& home) {
  struct Named {
    std::string name;
    std::string spec;
  };
  std::vector<Named> named;
  if (!args || args->empty()) {
    // Missing and empty arguments mean the same: the working directory itself, as the local spec
    // ".".
    named.push_back({default_name(cwd), "."});
  } else {
    for (const auto& a : *args) {
      std::string name(dovek_text::trim_white_space(a.name));
      std::string spec(dovek_text::trim_white_space(a.spec));
      if (name.empty() || spec.empty()) return std::unexpected("megaplan repos need non-empty name and spec");
      named.push_back({std::move(name), std::move(spec)});
    }
  }
  CheckedRepos out;
  // Uses the trimmed names in the order given; launch shows this text when it claims the slot.
  for (size_t i = 0; i < named.size(); ++i) out.names += (i ? ", " : "") + named[i].name;
  if (named.size() > 10) return std::unexpected("At most ten repositories are supported");
  std::set<std::string> seen;
  for (const auto& n : named) {
    // The limit counts bytes, so a name in a multi-byte script reaches it with fewer characters.
    // insert runs last and reports a duplicate through its second member; "web" and "Web" are
    // different names.
    if (n.name.size() > 80 || has_control(n.name) || !seen.insert(n.name).second)
      return std::unexpected("Repository names must be unique, at most 80 bytes and contain no control characters");
  }
  std::vector<Named> remote;
  for (const auto& n : named) {
    std::vector<std::string> untracked;
    // The names are unique by now, so the first argument that matches after trimming is the one
    // this entry was made from.
    if (args) {
      for (const auto& a : *args) {
        if (dovek_text::trim_white_space(a.name) == n.name) {
          untracked = a.untracked;
          break;
        }
      }
    }
    if (is_local(n.spec)) {
      // An absolute result replaces the working directory; nothing is normalised.
      out.local.push_back({n.name, cwd / repos::expand_home(n.spec, home), std::move(untracked)});
    } else {
      // Untracked files can be picked only from a folder on this machine; the service clones a
      // remote repository itself.
      if (!untracked.empty()) return std::unexpected("Untracked selection requires a local repository");
      remote.push_back(n);
    }
  }
  for (auto& r : remote) out.remote.push_back(repos::resolve(std::move(r.name), r.spec));
  return out;
}

dovek_async::Async<std::expected<LaunchedRun, std::string>> MegaplanController::launch(
    dovek_tools::megaplan::RunLaunchRequest request, dovek_execution_contracts::cancel::CancelToken cancel) const {
  // The launch token is looked at here only. Once started, the run obeys the token in its
  // ActiveRun.
  if (cancel.is_cancelled()) co_return std::unexpected("Cloud launch was cancelled");
  std::string text(dovek_text::trim_white_space(request.request));
  if (text.empty()) co_return std::unexpected("A cloud task requires a non-empty request");
  const Shared& shared = slot_->shared();
  std::string base_url(dovek_text::trim_white_space(shared.base_url));
  auto checked = check_repos(request.repos, shared.cwd, dovek_env::Environment::capture().home());
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const CloudTaskKind kind = kind_of(request.kind);
  const std::string name(display(kind));
  // One id serves the whole run: the source upload, the create request and the later fetch of the
  // run record.
  auto id = dovek_formats::Uuid::v4();
  if (!id) co_return std::unexpected(std::move(id.error().message));
  // The claim is the last step that can refuse. Once it is granted, run_task must start, because
  // its finish call is what frees the slot.
  auto claiming = slot_->claim(kind, name + ": running " + checked->names + " remotely");
  auto run = co_await std::move(claiming);
  if (!run) co_return std::unexpected(std::move(run.error()));
  // Copied before the run is moved into the task, since the reply needs it too.
  std::string task_id = run->task_id;
  RunTask task{.run = std::move(*run),
               .run_id = id->to_string(),
               .base_url = std::move(base_url),
               .repos = std::move(checked->remote),
               .local_sources = std::move(checked->local),
               .request = std::move(text),
               .slot = slot_};
  // The run goes on where its slot lives, so that its changes are made there in place.
  dovek_async::Executor ex;
  if (slot_->owner()) ex = slot_->owner()->executor();
  else ex = co_await dovek_async::current_executor();
  dovek_async::detach(ex, run_task(std::move(task)));
  co_return LaunchedRun{.task_id = std::move(task_id),
                        .message = name + " started; results will return here when ready"};
}

std::expected<std::string, std::string> MegaplanController::status(RunKind kind) const {
  return slot_->status_line(kind_of(kind));
}

std::expected<std::string, std::string> MegaplanController::stop(RunKind kind) const {
  return slot_->stop(kind_of(kind));
}

}  // namespace dovek_runtime::cloud_tasks::megaplan
