#include "daemon-link/start.h"

#include <errno.h>
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "daemon-link/lock.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "fs/path.h"
#include "fs/unix_socket.h"
#include "process/child.h"
#include "velmora-program/exec_lines.h"

namespace dovek_daemon_link {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(25);

// Whether a connection to the control socket is accepted now.
bool accepts(const std::filesystem::path& socket) { return dovek_fs::unix_socket::connect_now(socket).has_value(); }

// Whether some process holds the lock: a daemon that took it and has not written its pid yet
// holds it too.
bool lock_held(const std::filesystem::path& lock) {
  auto pid = read_lock_pid(lock);
  if (!pid) return pid.error().message == kStillStarting || pid.error().message == kInvalidPid;
  return pid->has_value();
}

}  // namespace

dovek_async::Async<std::expected<uint32_t, velmora_program::CliError>> spawn_daemon(
    DaemonPaths paths, std::chrono::steady_clock::duration timeout, Launch launch) {
  using Result = std::expected<uint32_t, velmora_program::CliError>;
  if (auto dir = make_private_dir(paths.dir); !dir) co_return Result(std::unexpected(dir.error()));
  // Non-blocking: a FIFO nobody reads in the log's place fails here instead of holding the loop.
  auto log = dovek_fs::file::open(paths.log, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!log)
    co_return Result(std::unexpected(velmora_program::CliError(
        "Cannot open the Dovek daemon's log " + dovek_fs::path::path_to_text(paths.log), {log.error().message()})));
  std::filesystem::path program = launch.executable;
  if (program.empty()) {
    auto own = velmora_program::exec_lines::current_executable();
    if (!own) co_return Result(std::unexpected(own.error()));
    program = std::move(*own);
  }
  auto home = dovek_app_server::workspace::home_folder(launch.env);
  if (!home) co_return Result(std::unexpected(velmora_program::CliError(home.error())));

  dovek_process::Spec spec;
  spec.program = program;
  spec.args = {"app-server", "--listen", "unix"};
  spec.env = launch.env;
  spec.cwd = *home;
  spec.in = dovek_process::Stream::Null;
  spec.out = dovek_process::Stream::Null;
  spec.err = dovek_process::Stream::File;
  spec.files[2] = log->get();
  spec.own_process_group = true;
  spec.on_drop = dovek_process::OnDrop::Leave;
  auto child = dovek_process::spawn(spec);
  if (!child) co_return Result(std::unexpected(velmora_program::CliError(child.error().message())));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string log_text = paths.log.string();

  for (;;) {
    if (accepts(paths.control_socket)) {
      // A lock error here is only a daemon not ready yet.
      if (auto pid = read_lock_pid(paths.lock); pid && *pid) co_return Result(**pid);
    }
    if (auto exited = (*child)->try_wait()) {
      // Another daemon may be coming up on the same files: its lock is held.
      if (!lock_held(paths.lock))
        co_return Result(std::unexpected(velmora_program::CliError("The Dovek daemon exited during startup (" +
                                                                   dovek_process::ExitStatus{*exited}.describe() +
                                                                   "); see " + log_text)));
    } else if (int err = (*child)->wait_error(); err != 0) {
      co_return Result(std::unexpected(velmora_program::CliError(dovek_fs::io::IoError::from_errno(err).message())));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Result(std::unexpected(velmora_program::CliError("The Dovek daemon did not start; see " + log_text)));
    co_await dovek_async::sleep_for(kPoll);
  }
}

std::expected<dovek_fs::file::Fd, velmora_program::CliError> connect_control(const std::filesystem::path& state_root) {
  const std::filesystem::path socket = DaemonPaths::create(state_root).control_socket;
  auto fd = dovek_fs::unix_socket::connect_now(socket);
  if (fd) return std::move(*fd);
  const std::string where = dovek_fs::path::path_to_text(socket);
  const std::optional<int> err = fd.error().raw_os_error();
  // No socket, or one a daemon that is gone left behind.
  if (err == ENOENT || err == ECONNREFUSED)
    return std::unexpected(velmora_program::CliError("No Dovek daemon listens on " + where + " (" +
                                                     fd.error().bare_message() +
                                                     "); start one with `velmora app-server start`"));
  return std::unexpected(
      velmora_program::CliError("Could not connect to the Dovek daemon on " + where, {fd.error().message()}));
}

}  // namespace dovek_daemon_link
