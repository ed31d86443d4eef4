/*
 * Forks a running session into a new one, optionally in a fresh Git worktree. `fork_live_session`
 * checks that the source is idle and its folder unchanged, takes the work lock and then the engine
 * lock, confirms the account, has `prepare_fork_folder` produce an admitted folder, writes the
 * history there and opens the fork. Blocking file and Git work goes through `run_blocking` on the
 * host's pool. Once the folder is ready nothing is rolled back; `retained_fork_error` tells the
 * user what was left behind instead.
 */
#include "dovek-app-server/api/fork.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "config/config.h"
#include "config/config_lock.h"
#include "config/paths.h"
#include "config/trust.h"
#include "dovek-app-server/api/fork_worktree.h"
#include "dovek-app-server/api/identity.h"
#include "dovek-app-server/protocol/errors.h"
#include "dovek-app-server/workspace/error.h"
#include "dovek-core/session/side_conversations/side_setup.h"
#include "fs/path.h"

namespace dovek_app_server::api::fork {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
using dovek_config::model_options::ReasoningEffort;

namespace {

v1::Error conflict(const char* text) { return v1::Error{v1::ErrorCode::Conflict, text}; }
v1::Error internal(std::string text) { return v1::Error{v1::ErrorCode::Internal, std::move(text)}; }

// Records the trust target `root` as trusted in config.toml, under config.lock so that no other
// change of the file is lost. Blocking.
[[nodiscard]] bool save_trust(const dovek_config::paths::Paths& paths, const fs::path& root) {
  auto saved =
      dovek_config::config_lock::update(paths, [&](dovek_config::Config& c) -> std::expected<void, std::string> {
        if (auto p = c.persist_trust(root, dovek_config::trust::TrustLevel::Trusted); !p)
          return std::unexpected(p.error().to_string());
        return {};
      });
  // The reason for a failure is dropped here; the caller learns only yes or no.
  return saved.has_value();
}

}  // namespace

// Shared by `offer_worktree` and `prepare_fork_folder`, so the offer and the creation work with
// the same pool.
fs::path worktree_pool(const dovek_config::paths::Paths& paths) { return paths.root() / "worktrees"; }

// Without `worktree_root` the source folder itself is admitted and returned. With it the order is
// consent, checkout, trust, admission. `host` and `request` are references, so both must outlive
// the coroutine.
dovek_async::Async<std::expected<fs::path, v1::Error>> prepare_fork_folder(const WorktreeHost& host, fs::path source,
                                                                           const v1::ThreadForkRequest& request) {
  fs::path folder = source;
  if (request.worktree_root) {
    // Needs both the host's permission and the client's consent, and is tested before anything is
    // written to disk.
    if (!host.may_create_worktrees || !request.trust_new_worktree) {
      co_return std::unexpected(
          v1::Error{v1::ErrorCode::Forbidden, "Creating a worktree requires local workspace trust consent"});
    }
    fs::path destination(*request.worktree_root);
    fs::path pool = worktree_pool(host.paths);
    const dovek_env::Environment& env = host.env;
    // Each job and awaitable is a named local: GCC 12 mishandles temporaries converted inside a
    // co_await operand.
    std::optional<std::expected<fs::path, fork_worktree::WorktreeError>> made;
    // Two kinds of failure are kept apart: an exception becomes the fixed text below, while a
    // returned `WorktreeError` keeps its own text.
    try {
      auto job = [source, pool, destination, &env] { return fork_worktree::create(source, pool, destination, env); };
      auto op = dovek_async::run_blocking(host.blocking, std::move(job));
      made = co_await std::move(op);
    } catch (const std::exception&) {
      co_return std::unexpected(internal("Git worktree creation failed"));
    }
    if (!*made) co_return std::unexpected(internal(made->error().to_string()));
    // The first star opens the optional, the second the `expected`. From here the checkout exists
    // on disk, and a later failure does not remove it.
    folder = std::move(**made);

    // Trust is resolved from the new folder, so this can only run after the checkout is made. The
    // root it finds is what gets saved, and that need not be the folder itself.
    auto resolve = [folder, &env] { return dovek_config::trust::resolve_trust_target(folder, env); };
    auto resolving = dovek_async::run_blocking(host.blocking, std::move(resolve));
    auto target = co_await std::move(resolving);
    if (!target) co_return std::unexpected(internal("Could not resolve worktree trust"));
    const dovek_config::paths::Paths& paths = host.paths;
    auto save = [root = target->root, &paths] { return save_trust(paths, root); };
    auto saving = dovek_async::run_blocking(host.blocking, std::move(save));
    bool saved = co_await std::move(saving);
    // The checkout stays, so the message carries its path for the user to find it.
    if (!saved) {
      co_return std::unexpected(
          internal("Could not save workspace trust; checkout retained at " + dovek_fs::path::path_to_text(folder)));
    }
  }
  // Runs for both cases, so a plain fork into the source folder is also refused when the workspace
  // does not admit it.
  auto admit = [folder, &host] { return host.admit(folder); };
  auto admitting = dovek_async::run_blocking(host.blocking, std::move(admit));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(protocol::workspace_error(admitted.error()));
  co_return folder;
}

// An empty optional means there is nothing to offer and is not a failure; errors are kept for a
// Git inspection that went wrong.
dovek_async::Async<std::expected<std::optional<std::string>, v1::Error>> offer_worktree(const WorktreeHost& host,
                                                                                        fs::path folder) {
  if (!host.may_create_worktrees) co_return std::nullopt;
  std::optional<std::expected<std::optional<fs::path>, fork_worktree::WorktreeError>> offered;
  try {
    auto job = [folder, pool = worktree_pool(host.paths), &env = host.env] {
      return fork_worktree::offer(folder, pool, env);
    };
    auto op = dovek_async::run_blocking(host.blocking, std::move(job));
    offered = co_await std::move(op);
  } catch (const std::exception&) {
    co_return std::unexpected(internal("Could not inspect the Git workspace"));
  }
  if (!*offered) co_return std::unexpected(internal(offered->error().to_string()));
  // Three layers: the optional filled in the try block, the `expected` checked above, and the
  // optional path, which is empty when there is no offer.
  if (!**offered) co_return std::nullopt;
  co_return dovek_fs::path::path_to_text(***offered);
}

// Keeps the code and only extends the text. With fork "f1", checkout "/w" and the error "Disk
// full." it reads "Fork f1 was saved but could not be opened: Disk full. Checkout retained at /w;
// remove it with git worktree remove if unused." With neither given, the error comes back
// unchanged.
v1::Error retained_fork_error(v1::Error error, const std::optional<std::string>& saved_fork_id,
                              const std::optional<std::string>& worktree_root) {
  if (saved_fork_id) error.message = "Fork " + *saved_fork_id + " was saved but could not be opened: " + error.message;
  if (worktree_root) {
    error.message += " Checkout retained at " + *worktree_root + "; remove it with git worktree remove if unused.";
  }
  return error;
}

// An effort the model forces wins over the carried one. If neither exists the result is empty.
std::optional<ReasoningEffort> pinned_effort(std::string_view model, std::optional<ReasoningEffort> carried) {
  auto forced = dovek_core::session::side_setup::forced_effort(model);
  return forced ? forced : carried;
}

v1::ThreadStartRequest start_from_settings(const v1::ThreadSettings& settings) {
  v1::ThreadStartRequest start;
  start.model = settings.model;
  start.provider = settings.provider;
  start.effort = v1::EffortSetting{.effort = settings.effort};
  // A speed value that `known` does not accept is left out, so the start request keeps its
  // default.
  if (v1::known(settings.speed)) start.speed = settings.speed;
  start.settings_carried_over = true;
  start.backend = settings.backend;
  start.mode = settings.mode;
  start.unattended = settings.unattended;
  start.profile = settings.profile;
  return start;
}

std::expected<void, v1::Error> check_named_source(bool side_conversation, std::string_view thread_id,
                                                  std::string_view requested_thread_id) {
  // Tested before the ids, so a side conversation gets this conflict even if the thread id differs
  // as well.
  if (side_conversation) return std::unexpected(conflict("Side conversations cannot create persistent forks"));
  if (thread_id != requested_thread_id)
    return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "The source session changed; run /fork again"});
  return {};
}

// The two id views are read only before the first await, but `source` is used after it and must
// live until the end.
dovek_async::Async<std::expected<fs::path, v1::Error>> check_live_source(LiveSource& source, bool side_conversation,
                                                                         std::string_view thread_id,
                                                                         std::string_view requested_thread_id) {
  if (auto named = check_named_source(side_conversation, thread_id, requested_thread_id); !named)
    co_return std::unexpected(named.error());
  auto resolving = source.resolve_folder();
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(protocol::workspace_error(resolved.error()));
  // The recorded folder may resolve elsewhere by now, for example through a changed symbolic link;
  // a fork would then not start where the session worked.
  if (!dovek_fs::path::same_components(*resolved, source.folder()))
    co_return std::unexpected(conflict("The source folder changed; reopen the session before forking"));
  auto looking = source.has_pending_work();
  if (co_await std::move(looking)) co_return std::unexpected(conflict("Fork the session once its running work ends"));
  co_return std::move(*resolved);
}

// Tests the folder and the pending work itself instead of relying on an earlier
// `check_live_source`, since either can change between two calls.
dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> fork_live_session(const identity::Connection& connection,
                                                                               const identity::SettingsRules& rules,
                                                                               const WorktreeHost& host,
                                                                               LiveSource& source,
                                                                               v1::ThreadForkRequest request) {
  auto resolved = co_await source.resolve_folder();
  if (!resolved) co_return std::unexpected(protocol::workspace_error(resolved.error()));
  bool changed = !dovek_fs::path::same_components(*resolved, source.folder());
  // Pending work is asked about only when the folder still matches; both cases share one conflict
  // text.
  if (!changed) {
    auto looking = source.has_pending_work();
    changed = co_await std::move(looking);
  }
  if (changed) co_return std::unexpected(conflict("The source folder changed or the session is busy"));

  // The result says whether a turn is running, not whether the lock was taken. The lock is held
  // either way, so the refusal must release it too.
  bool running = co_await source.lock_work();
  if (running) {
    source.unlock_work();
    co_return std::unexpected(conflict("Fork the session once its running turn ends"));
  }
  // False means the engine lock was not taken, so only the work lock is given back.
  bool engine = co_await source.try_lock_engine();
  if (!engine) {
    source.unlock_work();
    co_return std::unexpected(conflict("The session is busy; try /fork again"));
  }
  // From here both locks are held; `result` is the one way out.
  std::expected<v1::ThreadInfo, v1::Error> result = std::unexpected(v1::Error{});
  std::optional<std::string> saved;
  bool late = false;  // failed once the fork's folder was ready: the message names what stays
  // A loop that runs once, so that `break` leads to the unlocks below. A `co_return` inside it
  // would leave both locks held.
  do {
    auto choice = identity::StartChoice::from_wire(source.current_start());
    if (!choice) {
      result = std::unexpected(choice.error());
      break;
    }
    auto applying = identity::apply_start_choice(connection, rules, std::move(*choice));
    auto id = co_await std::move(applying);
    if (!id) {
      result = std::unexpected(id.error());
      break;
    }
    // Compared before the folder is prepared, so a wrong account never leaves a new worktree
    // behind.
    if (id->account != source.account()) {
      result = std::unexpected(
          v1::Error{v1::ErrorCode::Forbidden, "Sign in as the source session's account before forking"});
      break;
    }
    auto preparing = prepare_fork_folder(host, source.folder(), request);
    auto folder = co_await std::move(preparing);
    if (!folder) {
      result = std::unexpected(folder.error());
      break;
    }
    // Failures before this point are returned as they are; later ones pass through
    // `retained_fork_error`.
    late = true;
    if (!source.has_writer()) {
      result = std::unexpected(conflict("This session has no saved history to fork"));
      break;
    }
    auto writing = source.write_fork(*folder, request.through_turn_id);
    auto written = co_await std::move(writing);
    if (!written) {
      result = std::unexpected(internal(written.error()));
      break;
    }
    // Set before opening, so that if `open_fork` fails the message can name the fork already
    // saved.
    saved = *written;
    // Effort and serving mode come from the configuration just applied for this connection, not
    // straight from the source's start request.
    auto opening = source.open_fork(
        *written, *folder,
        CarriedSettings{.effort = id->config.reasoning_effort, .serving_mode = id->config.service_tier});
    result = co_await std::move(opening);
  } while (false);
  // Released in the reverse of the order in which they were taken.
  source.unlock_engine();
  source.unlock_work();
  if (!result && late) co_return std::unexpected(retained_fork_error(result.error(), saved, request.worktree_root));
  co_return result;
}

}  // namespace dovek_app_server::api::fork
