#pragma once

// Forking a session: the fork's folder (the source's, or a new Git worktree the user trusts),
// the fork of a loaded session with its checks and locks, and the texts that name what a failed
// fork left behind.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "config/model_options.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}
namespace dovek_app_server::workspace {
struct WorkspaceError;
}
namespace dovek_app_server::backend {
class SettingsRules;
}
namespace dovek_app_server::api::identity {
class Connection;
}  // namespace dovek_app_server::api::identity

namespace dovek_app_server::api::fork {

// What the fork's folder needs of the server.
struct WorktreeHost {
  // The client is interactive, the server is no remote-control host and its workspace admits
  // worktrees.
  bool may_create_worktrees = false;
  const dovek_async::Executor& blocking;
  // The state root: the worktree pool, config.toml and config.lock.
  const dovek_config::paths::Paths& paths;
  // The server's own environment, which git runs with.
  const dovek_env::Environment& env;
  // Admits a folder the server has just made into the workspace roots. Blocking.
  std::function<std::expected<void, workspace::WorkspaceError>(const std::filesystem::path&)> admit;
};

// The pool of fork worktrees under the state root.
std::filesystem::path worktree_pool(const dovek_config::paths::Paths& paths);

// The fork's folder: `source` without a `worktree_root`; else a new worktree there, once the user
// has consented to trust it (7 otherwise), with that trust saved in config.toml. The folder is
// admitted into the workspace roots either way. A checkout once made is never removed.
[[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, dovek_protocol::v1::Error>> prepare_fork_folder(
    const WorktreeHost& host, std::filesystem::path source, const dovek_protocol::v1::ThreadForkRequest& request);

// Where a worktree for a fork of `folder` would go, as `ThreadForkOptions.worktree_root` shows it;
// none where worktrees may not be made or the folder is in no repository.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::string>, dovek_protocol::v1::Error>> offer_worktree(
    const WorktreeHost& host, std::filesystem::path folder);

// A failure after the fork's transcript may have been saved, rewritten to name what stays: the
// saved fork, then the checkout at `worktree_root`. The code is kept.
dovek_protocol::v1::Error retained_fork_error(dovek_protocol::v1::Error error,
                                              const std::optional<std::string>& saved_fork_id,
                                              const std::optional<std::string>& worktree_root);

// The effort an opened fork runs with: the two chat models pin theirs ("chat-model-fast" none,
// "chat-model-smart" low); any other keeps the carried one.
std::optional<dovek_config::model_options::ReasoningEffort> pinned_effort(
    std::string_view model, std::optional<dovek_config::model_options::ReasoningEffort> carried);

// What an opened fork of a loaded session keeps of its source's settings, as the source's start
// choice resolved them.
struct CarriedSettings {
  std::optional<dovek_config::model_options::ReasoningEffort> effort;
  dovek_config::model_options::Speed serving_mode = dovek_config::model_options::Speed::Standard;
};

// The loaded session being forked, as the fork uses it. Locks are released by the fork: the
// engine lock, then the work lock, on every exit after they were taken.
class LiveSource {
 public:
  virtual ~LiveSource() = default;
  // The session's folder through the workspace (the client's working-folder check).
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::filesystem::path, workspace::WorkspaceError>>
  resolve_folder() = 0;
  virtual const std::filesystem::path& folder() const = 0;
  virtual const std::string& account() const = 0;
  // Work of its own in progress: a turn, a question, children, background commands, automations,
  // a goal or cloud tasks.
  [[nodiscard]] virtual dovek_async::Async<bool> has_pending_work() const = 0;
  // Waits for the work lock and holds it; whether a turn is running.
  virtual dovek_async::Async<bool> lock_work() = 0;
  virtual void unlock_work() = 0;
  // Takes the engine lock (the conversation and its writer) only when it is free.
  [[nodiscard]] virtual dovek_async::Async<bool> try_lock_engine() = 0;
  virtual void unlock_engine() = 0;
  // The start fields of the session's current settings.
  virtual dovek_protocol::v1::ThreadStartRequest current_start() const = 0;
  virtual bool has_writer() const = 0;
  // Writes the forked transcript into `folder` through the turn (the whole history without one);
  // the new session's id, or the storage error's text.
  [[nodiscard]] virtual dovek_async::Async<std::expected<std::string, std::string>> write_fork(
      std::filesystem::path folder, std::optional<std::string> through_turn_id) = 0;
  // Opens the saved fork as a live session running with the source's settings.
  [[nodiscard]] virtual dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
  open_fork(std::string fork_id, std::filesystem::path folder, CarriedSettings carried) = 0;
};

// The start fields that carry a session's current settings into its fork: its provider, model,
// effort (none named clears the configured one) and serving mode (when it names one), on this
// program's own agent.
dovek_protocol::v1::ThreadStartRequest start_from_settings(const dovek_protocol::v1::ThreadSettings& settings);

// The first checks on an installed own-engine session before it is forked or offered a worktree,
// which need no workspace: no side conversation, and the thread the client named.
[[nodiscard]] std::expected<void, dovek_protocol::v1::Error> check_named_source(bool side_conversation,
                                                                                std::string_view thread_id,
                                                                                std::string_view requested_thread_id);

// The checks on an installed own-engine session before it is forked or offered a worktree: no side
// conversation, the thread the client named, its folder still resolving to the one it records,
// and no pending work. Gives the resolved folder.
[[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, dovek_protocol::v1::Error>> check_live_source(
    LiveSource& source, bool side_conversation, std::string_view thread_id, std::string_view requested_thread_id);

// Forks a loaded session: its folder unchanged and nothing pending, no turn running, the engine
// free, the same account as the source's, the fork's folder prepared, the transcript written and
// the fork opened.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error>>
fork_live_session(const identity::Connection& connection, const backend::SettingsRules& rules, const WorktreeHost& host,
                  LiveSource& source, dovek_protocol::v1::ThreadForkRequest request);

}  // namespace dovek_app_server::api::fork
