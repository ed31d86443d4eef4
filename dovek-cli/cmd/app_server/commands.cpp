/*
 * Runs the `app-server` subcommands that manage the shared daemon or connect to it. run_command
 * sends proxy and attach to their own blocking functions and runs the others as one coroutine on a
 * small runtime, waiting for its result. Those share the daemon's files: the pid in the lock file
 * tells whether a daemon runs, and the stop marker is written by stop and cleared by start.
 * Restart is therefore stop followed by start, in that order. Text that comes from a session or a
 * daemon's progress has its control characters escaped before it is printed.
 */
#include "dovek-cli/cmd/app_server/commands.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/thread.h"
#include "daemon-link/link.h"
#include "daemon-link/lock.h"
#include "dovek-cli/cmd/app_server/attach.h"
#include "dovek-tui/display/processes.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "process/child.h"
#include "text/terminal.h"
#include "velmora-program/standard_output.h"

namespace velmora::cmd::app_server {

namespace {

using namespace std::chrono_literals;
using Result = std::expected<void, velmora_program::CliError>;
using dovek_daemon_link::DaemonFailure;

// The longest that start waits for the daemon it spawned; stop has its own limit for the old one
// to let go of the lock.
constexpr auto kStartLimit = 15s;
constexpr auto kStopLimit = 15s;
constexpr auto kPoll = 25ms;
// The size of one read in each direction of the proxy. It bounds a chunk, not a message: longer
// data simply takes several rounds.
constexpr size_t kCopyBuffer = 8192;

std::string pid_text(uint32_t pid) { return std::to_string(pid); }

// Reports in up to three steps: the pid from the lock file, then the version and the busy
// sessions, which only a connection can tell.
[[nodiscard]] dovek_async::Async<Result> status(dovek_daemon_link::DaemonPaths paths, dovek_daemon_link::Launch launch,
                                                std::FILE* out) {
  // The result has two layers: an error means the lock could not be read, and an empty value means
  // that no daemon holds it. The second is a normal answer here, not a failure.
  auto pid = dovek_daemon_link::read_lock_pid(paths.lock);
  if (!pid) co_return Result(std::unexpected(pid.error()));
  if (!*pid) {
    velmora_program::standard_output::put(out, "The Dovek daemon is not running.\n");
    co_return Result();
  }
  velmora_program::standard_output::put(
      out, "The Dovek daemon is running (pid " + pid_text(**pid) + ") on " + paths.control_socket.string() + "\n");
  dovek_daemon_link::DaemonLink link(paths, std::nullopt, std::move(launch));
  auto op = link.connect_if_running();
  auto connection = co_await std::move(op);
  // A daemon that holds the lock but can't be connected to still counts as running, so the command
  // succeeds with the pid line alone.
  if (!connection) co_return Result();
  velmora_program::standard_output::put(out, "It runs Velmora " + connection->server_version + ".\n");
  if (connection->working_sessions.empty()) {
    velmora_program::standard_output::put(out, "No session there is doing work a restart would stop.\n");
    co_return Result();
  }
  for (const auto& s : connection->working_sessions) {
    // The folder is the session's, as its transcript records it: one line that drives no terminal.
    std::string line;
    dovek_text::append_controls_escaped(line, s.cwd);
    velmora_program::standard_output::put(out, line + ": " + describe_busy_work(s) + "\n");
  }
  co_return Result();
}

// Brings a running daemon to this program's version and never starts one where none runs: without
// a pid in the lock it says so and succeeds.
[[nodiscard]] dovek_async::Async<Result> update(dovek_daemon_link::DaemonPaths paths, dovek_daemon_link::Launch launch,
                                                std::FILE* out) {
  auto pid = dovek_daemon_link::read_lock_pid(paths.lock);
  if (!pid) co_return Result(std::unexpected(pid.error()));
  if (!*pid) {
    velmora_program::standard_output::put(
        out, "No Dovek daemon is running; the next `velmora` starts one on this version.\n");
    co_return Result();
  }
  dovek_daemon_link::DaemonLink link(paths, std::nullopt, std::move(launch));
  // Progress lines are printed while this waits, before the notice and the final version line
  // below.
  auto op = link.ensure_current(line_printer(out));
  auto connection = co_await std::move(op);
  if (!connection)
    co_return Result(std::unexpected(
        velmora_program::CliError(dovek_daemon_link::daemon_unavailable_message(connection.error(), paths.log))));
  // The notice names the sessions' folders and the commands the model ran: shown, they drive no
  // terminal.
  if (connection->notice) {
    std::string line;
    dovek_text::append_controls_escaped(line, *connection->notice);
    velmora_program::standard_output::put(out, line + "\n");
  }
  velmora_program::standard_output::put(out, "The Dovek daemon runs Velmora " + connection->server_version + ".\n");
  co_return Result();
}

// Standard input to the socket and the socket to standard output, byte for byte. The end of
// standard input half-closes the socket; the daemon's end of the stream ends the command at once.
[[nodiscard]] Result proxy(const std::filesystem::path& state_root, std::FILE* out) {
  // Needs a daemon that already listens: a failed connection ends the command before anything is
  // copied.
  auto connected = dovek_daemon_link::connect_control(state_root);
  if (!connected) return std::unexpected(connected.error());
  auto socket = std::make_shared<dovek_fs::file::Fd>(std::move(*connected));
  (void)velmora_program::standard_output::flush(out);
  // The copy writes to the descriptor beneath `out`, past the stream's buffer. Whatever the stream
  // still held had to be flushed first, or it would come out after the daemon's bytes.
  const int out_fd = ::fileno(out);
  // Reading standard input blocks: a thread of its own, which waits for the input and its stop
  // together, so that it is stopped and joined when the daemon ends first.
  auto upstream = std::make_shared<std::optional<velmora_program::CliError>>();
  // Also guards `upstream`: the reader sets it last, after any error is stored, and the main
  // thread looks at the error only once it reads true. That order is what lets the two threads
  // share a plain optional.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto reader = dovek_async::spawn_thread("app-server-proxy", [socket, upstream, done](std::stop_token stop) {
    dovek_async::StopEvent event(stop);
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      // Descriptor 0 is standard input. A stop request leaves by this return with `done` still
      // false, so a reader that was merely interrupted reports nothing.
      if (event.wait(0, /*writable=*/false) != dovek_async::StopEvent::Wait::Ready) return;
      auto n = dovek_fs::file::read_some(0, buf.data(), buf.size());
      if (!n) {
        *upstream = velmora_program::CliError(n.error().message());
        // The daemon ends its side at the end of our input, which ends the copy back.
        (void)dovek_fs::unix_socket::shutdown_write(socket->get());
        break;
      }
      // Zero bytes is the end of the input. Only the write side is shut, so what the daemon still
      // has to send keeps arriving through the loop below.
      if (*n == 0) {
        if (auto shut = dovek_fs::unix_socket::shutdown_write(socket->get()); !shut)
          *upstream = velmora_program::CliError(shut.error().message());
        break;
      }
      // A refused write is the daemon's end, which the copy back reports.
      if (!dovek_fs::file::write_all(socket->get(), std::string_view(buf.data(), *n))) break;
    }
    done->store(true);
  });
  // Stops and joins the reader on every way out of the function, the error returns included. It is
  // declared after `reader`, so it is destroyed first, while the thread object it refers to still
  // exists.
  struct Join {
    dovek_async::OwnedThread& thread;
    ~Join() {
      thread.request_stop();
      thread.join();
    }
  } join{reader};
  std::string buf(kCopyBuffer, '\0');
  for (;;) {
    auto n = dovek_fs::file::read_some(socket->get(), buf.data(), buf.size());
    if (!n) return std::unexpected(velmora_program::CliError(n.error().message()));
    // The daemon closed its side. This is the normal end, even when standard input is still open.
    if (*n == 0) break;
    if (auto put = dovek_fs::file::write_all(out_fd, std::string_view(buf.data(), *n)); !put)
      return std::unexpected(velmora_program::CliError(put.error().message()));
  }
  // The upstream copy's failure counts only when it ended before the daemon did.
  if (done->load() && *upstream) return std::unexpected(**upstream);
  return {};
}

// Names no executable and passes the caller's environment on, for the commands that may have to
// start a daemon.
dovek_daemon_link::Launch launch_from(const dovek_env::Environment& env) { return {.executable = {}, .env = env}; }

// start, stop, restart, status or update.
[[nodiscard]] dovek_async::Async<Result> managed(velmora_program::AppServerCommand command,
                                                 dovek_daemon_link::DaemonPaths files, dovek_daemon_link::Launch launch,
                                                 std::FILE* out) {
  const auto& v = command.value;
  // Restart takes this branch and the next one. `files` is passed as a copy here because start
  // still needs it afterwards.
  if (std::holds_alternative<velmora_program::AppServerCommand::Stop>(v) ||
      std::holds_alternative<velmora_program::AppServerCommand::Restart>(v)) {
    auto op = daemon::stop(files, out);
    auto stopped = co_await std::move(op);
    // Restart goes on only after a successful stop. Stop also succeeds when no daemon was running,
    // so a restart then just starts one; a daemon that would not stop ends the command here.
    if (!stopped || std::holds_alternative<velmora_program::AppServerCommand::Stop>(v)) co_return stopped;
  }
  if (std::holds_alternative<velmora_program::AppServerCommand::Start>(v) ||
      std::holds_alternative<velmora_program::AppServerCommand::Restart>(v)) {
    auto op = daemon::start(std::move(files), std::move(launch), out);
    co_return co_await std::move(op);
  }
  if (std::holds_alternative<velmora_program::AppServerCommand::Status>(v)) {
    auto op = status(std::move(files), std::move(launch), out);
    co_return co_await std::move(op);
  }
  // What is left is update: run_command takes proxy and attach out before it gets here.
  auto op = update(std::move(files), std::move(launch), out);
  co_return co_await std::move(op);
}

}  // namespace

// The returned function keeps the bare pointer, so `out` has to stay open for as long as the
// function may be called. Each text becomes one line and is flushed at once, so progress shows
// while the work goes on.
std::function<void(const std::string&)> line_printer(std::FILE* out) {
  return [out](const std::string& text) {
    // The progress names the old daemon's version as it reported it: one line that drives no
    // terminal.
    std::string line;
    dovek_text::append_controls_escaped(line, text);
    velmora_program::standard_output::put(out, line + "\n");
    (void)velmora_program::standard_output::flush(out);
  };
}

// Joins one phrase for each kind of work, in the order the session lists them. A turn with the
// background commands make and ls gives "a running turn, background processes (`make`, `ls`)". No
// kinds give an empty string.
std::string describe_busy_work(const dovek_protocol::v1::WorkingSession& session) {
  std::string out;
  // The separator goes before a phrase and only when there is text already, so the result has no
  // leading or trailing comma.
  auto add = [&out](const std::string& phrase) {
    if (!out.empty()) out += ", ";
    out += phrase;
  };
  using dovek_protocol::v1::WorkKind;
  for (WorkKind kind : session.kinds) {
    switch (kind) {
      case WorkKind::Unspecified:
        add("other work");
        break;
      case WorkKind::Turn:
        add("a running turn");
        break;
      case WorkKind::Approval:
        add("an approval waiting");
        break;
      case WorkKind::UserInput:
        add("a question waiting");
        break;
      case WorkKind::BackgroundCommands: {
        std::string commands;
        for (const auto& c : session.background_commands) {
          if (!commands.empty()) commands += ", ";
          // A command the model wrote, in its display form: one line, no controls.
          commands += "`" + dovek_tui::display::processes::sanitize_process_text(c) + "`";
        }
        add("background processes (" + commands + ")");
        break;
      }
      case WorkKind::Agents:
        add("local agents at work");
        break;
      case WorkKind::Automation:
        add("a scheduled loop");
        break;
      case WorkKind::Goal:
        add("an active goal");
        break;
      case WorkKind::CloudTasks:
        add("cloud tasks");
        break;
      // A kind this program does not know adds no phrase, where Unspecified is spelled out as
      // "other work".
      default:
        break;
    }
  }
  return out;
}

// Blocks until the command is done, whichever it is.
std::expected<void, velmora_program::CliError> run_command(const velmora_program::AppServerCommand& command,
                                                           const dovek_config::paths::Paths& paths,
                                                           const dovek_config::Config& config,
                                                           const dovek_env::Environment& env, std::FILE* out) {
  auto files = dovek_daemon_link::DaemonPaths::create(paths.root());
  if (std::holds_alternative<velmora_program::AppServerCommand::Proxy>(command.value)) return proxy(paths.root(), out);
  if (auto* attach = std::get_if<velmora_program::AttachArgs>(&command.value))
    return attach::run(*attach, paths, config, out);
  // The runtime lives on this stack frame. Waiting for the spawned task before returning keeps it
  // alive until the coroutine has finished.
  dovek_async::Runtime runtime(1, 1);
  return dovek_async::spawn(runtime.executor(), managed(command, std::move(files), launch_from(env), out)).wait();
}

}  // namespace velmora::cmd::app_server

namespace velmora::cmd::app_server::daemon {

// Succeeds when a daemon already runs, so it can be repeated without harm to that daemon. The stop
// marker is cleared before the lock is looked at, so it is gone in that case too.
dovek_async::Async<std::expected<void, velmora_program::CliError>> start(dovek_daemon_link::DaemonPaths paths,
                                                                         dovek_daemon_link::Launch launch,
                                                                         std::FILE* out) {
  dovek_daemon_link::clear_stop_marker(paths.stop_marker);
  // A daemon that holds the lock and has not written its pid yet ends the command with "still
  // starting", which the user retries.
  auto pid = dovek_daemon_link::read_lock_pid(paths.lock);
  if (!pid) co_return Result(std::unexpected(pid.error()));
  if (*pid) {
    velmora_program::standard_output::put(out, "The Dovek daemon is already running (pid " + pid_text(**pid) + ").\n");
    co_return Result();
  }
  // `paths` is passed on as a copy because the message below still needs the control socket's
  // path.
  auto op = dovek_daemon_link::spawn_daemon(paths, kStartLimit, std::move(launch));
  auto started = co_await std::move(op);
  if (!started) co_return Result(std::unexpected(started.error()));
  velmora_program::standard_output::put(
      out, "The Dovek daemon is running (pid " + pid_text(*started) + ") on " + paths.control_socket.string() + "\n");
  co_return Result();
}

// Leaves the stop marker, sends SIGTERM to the pid in the lock and polls until the lock shows no
// pid. The marker comes first and stays even when no daemon was running; start is what clears it.
dovek_async::Async<std::expected<void, velmora_program::CliError>> stop(dovek_daemon_link::DaemonPaths paths,
                                                                        std::FILE* out) {
  // The marker is opened inside this folder, which may not exist yet where no daemon has ever run.
  if (auto dir = dovek_daemon_link::make_private_dir(paths.dir); !dir) co_return Result(std::unexpected(dir.error()));
  // Non-blocking: a FIFO in the marker's place fails the write rather than wait for a reader.
  auto marker = dovek_fs::file::open(paths.stop_marker, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0600);
  if (!marker) co_return Result(std::unexpected(velmora_program::CliError(marker.error().message())));
  auto pid = dovek_daemon_link::read_lock_pid(paths.lock);
  if (!pid) co_return Result(std::unexpected(pid.error()));
  if (!*pid) {
    velmora_program::standard_output::put(out, "The Dovek daemon is not running.\n");
    co_return Result();
  }
  const uint32_t held = **pid;
  // pid_t is signed: a value above 2147483647 would turn negative in the cast below, and kill
  // takes a negative pid for a process group rather than one process.
  if (held > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
    co_return Result(std::unexpected(velmora_program::CliError("invalid daemon pid")));
  if (auto sent = dovek_process::signal_pid(static_cast<pid_t>(held), SIGTERM); !sent)
    co_return Result(
        std::unexpected(velmora_program::CliError("Could not signal the Dovek daemon (pid " + pid_text(held) + ")")));
  // A steady clock, so a change of the system time neither shortens nor stretches the wait. At 25
  // ms a round, 15 s allows about 600 looks at the lock.
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  for (;;) {
    auto now_pid = dovek_daemon_link::read_lock_pid(paths.lock);
    if (!now_pid) co_return Result(std::unexpected(now_pid.error()));
    // The lock without a pid is the sign of the end; the process itself is not watched.
    if (!*now_pid) {
      velmora_program::standard_output::put(out, "The Dovek daemon stopped.\n");
      co_return Result();
    }
    // Checked after the lock is read, so a daemon that lets go just before the limit still counts
    // as stopped. On a timeout the marker stays, and no stronger signal follows.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return Result(
          std::unexpected(velmora_program::CliError("The Dovek daemon (pid " + pid_text(held) + ") did not stop")));
    co_await dovek_async::sleep_for(kPoll);
  }
}

}  // namespace velmora::cmd::app_server::daemon
