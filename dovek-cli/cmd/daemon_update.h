#pragma once

// The daemon's update hook: on request it starts the update worker (this program with the hidden
// argument "daemon-update-worker"), waits until the worker says it runs, and reports the update
// operation that the worker keeps in `update/remote-operation.pb` under the state root.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "async/lock.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "env/environment.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "velmora-program/error.h"
#include "velmora-program/update_run.h"

namespace velmora::cmd::daemon_update {

inline constexpr std::string_view kFailedAnswer = "Could not read or start the device update. Try again.";
inline constexpr std::string_view kStale = "The update stopped before finishing. Try again.";

class DaemonUpdateControl {
 public:
  // The worker runs `executable` with `env`.
  DaemonUpdateControl(std::filesystem::path state_root, std::filesystem::path executable, dovek_env::Environment env)
      : state_root_(std::move(state_root)), executable_(std::move(executable)), env_(std::move(env)) {}

  // One request at a time: the running version and the current operation, or the error answer
  // (code Internal, kFailedAnswer) with the cause only in the log.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::DaemonUpdateResponse, dovek_protocol::v1::Error>>
  update(bool start);

 private:
  std::filesystem::path state_root_;
  std::filesystem::path executable_;
  dovek_env::Environment env_;
  dovek_async::Mutex mu_;
};

// The exclusive lock on `<state root>/update/remote-operation.lock`, taken without waiting: the
// open file while held (closing it releases the lock), none when another process holds it.
[[nodiscard]] std::expected<std::optional<dovek_fs::file::Fd>, dovek_fs::io::IoError> try_lock_remote_operation(
    const std::filesystem::path& state_root);

// Replaces `<state root>/update/remote-operation.pb` with `operation`, atomically and privately.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> save_remote_operation(
    const std::filesystem::path& state_root, const dovek_protocol::v1::DaemonUpdateOperation& operation);

// The text the operation record shows for a progress step of the install.
std::string remote_progress_text(const dovek_updater::UpdateProgress& event);

// Records `event` in the operation record: `operation` with the event's text as its message. A
// failed write is logged as "could not persist update progress" and the update goes on.
void persist_progress(const dovek_protocol::v1::DaemonUpdateOperation& operation,
                      const std::filesystem::path& state_root, const dovek_updater::UpdateProgress& event);

// `velmora daemon-update-worker`: the update that another device asked for, with its progress
// and result kept in the operation record. 0 when it succeeded or another worker owns it, 1 when
// it ended failed; an error when the record or the lock cannot be handled.
[[nodiscard]] std::expected<int, velmora_program::CliError> run_worker(
    const dovek_config::paths::Paths& paths, const dovek_env::Environment& env,
    const velmora_program::update_run::Install& install = velmora_program::update_run::platform_install);

}  // namespace velmora::cmd::daemon_update
