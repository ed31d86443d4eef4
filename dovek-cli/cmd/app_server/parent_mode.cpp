/*
 * Runs a server that gets its credentials and workspace folders from a parent process over two
 * file descriptors, while clients use a Unix socket. `serve_parent` turns signals into a shared
 * stop flag and blocks on `serve_phases`, which binds the socket, builds the host and starts a
 * reader for the parent's frames. The first phase races start-up against the link's end, its
 * failure and a signal; clients are accepted only if start-up succeeds. In the second, a watcher
 * turns the same events, or the hub's stop, into the flag that ends the accept loop. Both phases
 * leave through one shutdown sequence.
 */
#include "dovek-cli/cmd/app_server/parent_mode.h"
#include "dovek-app-server/live/cloud_tasks.h"

#include <signal.h>

#include <atomic>
#include <memory>
#include <optional>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "async/waiters.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/parent_host.h"
#include "dovek-app-server/recovery.h"
#include "dovek-app-server/stdio_io.h"
#include "dovek-app-server/visuals.h"
#include "dovek-cli/cmd/app_server/control_socket.h"
#include "dovek-protocol/v1/codec.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "session-store/root_agents.h"
#include "text/utf8.h"

namespace velmora::cmd::app_server::parent {

namespace {

using dovek_app_server::error::Error;
using dovek_app_server::parent_host::ParentHost;
using dovek_app_server::transport::TransportError;
using Outcome = std::expected<void, Error>;

// The parent link reader's outcome, awaited by both serving phases: published once, whole.
struct LinkEnd {
  // Null while the reader still runs. The release store pairs with the acquire loads below, so
  // whoever sees the pointer also sees the complete outcome behind it.
  std::atomic<std::shared_ptr<const Outcome>> outcome;
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  // The outcome is stored before the waiters are woken; the other way round, a waiter could test
  // `ended()` too early and sleep on with no further wake-up.
  void set(Outcome o) {
    outcome.store(std::make_shared<const Outcome>(std::move(o)), std::memory_order_release);
    waiters->notify_all();
  }
  bool ended() const { return outcome.load(std::memory_order_acquire) != nullptr; }
  // Valid only after `ended()` is true, since the pointer is null until then. Returns a copy, so
  // reading it in one phase leaves it in place for the other.
  Outcome get() const { return *outcome.load(std::memory_order_acquire); }
};

Error not_a_valid_message() { return Error::Transport{TransportError(dovek_rpc::FrameError::Invalid)}; }

// Handles the parent's frames one at a time until the link ends. The end of input is a success; a
// transport error, a frame that cannot be decoded, or a kind other than the two handled here ends
// the link with an error.
[[nodiscard]] dovek_async::Async<Outcome> read_parent_link(std::shared_ptr<ParentHost> host,
                                                           dovek_app_server::transport::InboundReceiver in) {
  for (;;) {
    auto op = in.next();
    auto item = co_await std::move(op);
    // Two layers are tested: an empty item means the input has ended, and an item holding an error
    // means that reading failed.
    if (!item) co_return Outcome{};
    if (!*item) co_return std::unexpected(Error::Transport{item->error()});
    auto frame = dovek_protocol::v1::decode_client_frame(**item);
    if (!frame) co_return std::unexpected(not_a_valid_message());
    if (const auto* reply = frame->credential_reply()) {
      auto responding = host->credentials()->respond(*reply);
      if (auto r = co_await std::move(responding); !r) co_return std::unexpected(Error::Runtime{r.error()});
    } else if (const auto* update = frame->parent_workspace_update()) {
      if (auto r = host->update_workspaces(*update); !r) co_return std::unexpected(std::move(r.error()));
    } else {
      co_return std::unexpected(not_a_valid_message());
    }
  }
}

// Runs detached, with nobody joining it, so it owns its arguments and reports through `end` alone.
dovek_async::Async<void> run_reader(std::shared_ptr<ParentHost> host, dovek_app_server::transport::InboundReceiver in,
                                    std::shared_ptr<LinkEnd> end) {
  auto op = read_parent_link(std::move(host), std::move(in));
  end->set(co_await std::move(op));
}

dovek_async::Async<void> link_ended(std::shared_ptr<LinkEnd> end) {
  auto op = dovek_async::wait_until(end->waiters, [end] { return end->ended(); });
  co_await std::move(op);
}

dovek_async::Async<void> link_failed(dovek_app_server::transport::FailureSignal watcher) {
  auto op = watcher.wait();
  (void)co_await std::move(op);
}

// The link's failure, or a stop from outside (a signal).
dovek_async::Async<void> link_failed_or_stopped(dovek_app_server::transport::FailureSignal watcher,
                                                dovek_app_server::daemon::ShutdownFlag stop) {
  // Which side won is dropped here; the caller finds out by testing the outside flag.
  auto race = dovek_async::first_of(link_failed(std::move(watcher)), stop.wait());
  (void)co_await std::move(race);
}

// The hub's stop, or a stop from outside.
dovek_async::Async<void> hub_or_outside_stopped(std::shared_ptr<dovek_app_server::hub::SessionHub> hub,
                                                dovek_app_server::daemon::ShutdownFlag stop) {
  auto race = dovek_async::first_of(hub->stopped(), stop.wait());
  (void)co_await std::move(race);
}

Error failure_of(const dovek_app_server::transport::FailureSignal& signal) {
  // A signal that carries no error is reported as a closed link.
  return Error::Transport{signal.error().value_or(TransportError::Kind::Closed)};
}

// Phase 1's own work: the parent's first credential shows that it serves them; then the sessions
// of an update's restart come back.
dovek_async::Async<void> start_up(std::shared_ptr<ParentHost> host, dovek_config::paths::Paths paths,
                                  std::shared_ptr<std::optional<Outcome>> out) {
  // The answer arrives through `read_parent_link`, so the reader must already be running or this
  // would never resume.
  auto asked = host->credentials()->credential(std::nullopt);
  auto credential = co_await std::move(asked);
  if (!credential) {
    *out = std::unexpected(Error::Runtime{credential.error()});
    co_return;
  }
  auto server = host->server();
  // Comes after the first credential because a resumed session may ask the parent for one itself.
  // Start-up then counts as successful even if a saved session could not be found.
  auto reopen = dovek_app_server::recovery::reopen_sessions(
      std::move(paths), server->blocking(), [server] { return dovek_app_server::recovery::server_connection(server); });
  co_await std::move(reopen);
  *out = Outcome{};
}

// Phase 2's stop watch: the first of a link failure, the link's end, and the hub's stop or one
// from outside.
dovek_async::Async<void> watch_stop(std::shared_ptr<ParentHost> host, std::shared_ptr<LinkEnd> end,
                                    dovek_app_server::daemon::ShutdownFlag flag,
                                    dovek_app_server::daemon::ShutdownFlag outside,
                                    std::shared_ptr<std::optional<Outcome>> out) {
  auto watcher = host->outbound().failure().watcher();
  auto hub = host->server()->origin().hub;
  auto race = dovek_async::first_of(link_failed(watcher), link_ended(end), hub_or_outside_stopped(hub, outside));
  // The index follows the order of the arguments: 0 is a link failure and gives an error, 1 passes
  // on the reader's own outcome, and 2 is a requested stop and a success.
  size_t first = co_await std::move(race);
  if (first == 0) *out = std::unexpected(failure_of(watcher));
  else if (first == 1) *out = end->get();
  else *out = Outcome{};
  host->credentials()->close();
  // Set last, so the verdict is already in `out` when the accept loop sees the flag and returns.
  flag.set();
}

// Takes a reference, so the forwarder must outlive the await. An exception from the join is
// dropped, since the forwarder has just been aborted and the outcome is already decided.
dovek_async::Async<void> forwarder_stopped(const dovek_app_server::stdio_io::Forwarder& forwarder) {
  try {
    auto op = forwarder.join();
    (void)co_await std::move(op);
  } catch (...) {
  }
}

[[nodiscard]] dovek_async::Async<Outcome> serve_phases(HostInputs in, dovek_async::Runtime* runtime,
                                                       dovek_app_server::daemon::ShutdownFlag outside) {
  auto blocking = runtime->blocking_executor();
  auto ex_op = dovek_async::current_executor();
  auto ex = co_await std::move(ex_op);
  // Binding comes first, so clients can connect during start-up; they wait unanswered until the
  // second phase accepts them.
  auto listener = daemon::bind_control_socket(ex, in.socket);
  if (!listener) co_return std::unexpected(Error::Io{listener.error().message()});
  // From here the socket file goes on every exit.
  struct RemoveSocket {
    // Declared after the bind has succeeded, so a failed bind does not delete a file that was
    // already at this path.
    std::filesystem::path path;
    ~RemoveSocket() { (void)dovek_fs::file::remove_file(path); }
  } remove_socket{in.socket};

  auto roots = std::make_shared<dovek_app_server::workspace::parent::ParentRoots>();
  auto canonical = dovek_fs::file::real_path(in.workspace);
  if (!canonical) co_return std::unexpected(Error::Io{canonical.error().message()});
  // Unix file names are plain bytes and need not be valid text, so this is checked before the
  // folder is granted.
  if (!dovek_text::is_valid_utf8(canonical->native()))
    co_return std::unexpected(Error::Message{"Unsupported workspace folder name"});
  if (auto granted = roots->replace({canonical->native()}); !granted)
    co_return std::unexpected(Error::Workspace{granted.error()});

  auto hub = dovek_app_server::hub::SessionHub::with_idle_timeout(
      dovek_app_server::hub::kIdleTimeout, std::make_shared<dovek_app_server::canvas_recovery::Handoff>(blocking));
  // The server's installation record is file work: the host is made on the blocking pool. The
  // memory's worker is given no credentials: the parent's are reached only through the host, so
  // it learns from no session that needs a token.
  auto create = dovek_async::run_blocking(blocking, [&] {
    dovek_app_server::server::Origin origin{
        .name = dovek_app_server::server::ServerName::from(in.name),
        .hub = hub,
        .memory = dovek_app_server::memory::ServerMemory::start(in.memory, in.paths, in.config, nullptr, *runtime),
        .remote = false,
        .visuals = dovek_app_server::visuals::canvas_libraries(dovek_env::Environment::capture()),
        .cloud_tasks = dovek_app_server::live::cloud_tasks::slots_maker(),
        .root_agents = std::make_shared<const dovek_session_store::root_agents::RootAgentStore>(in.paths)};
    return ParentHost::create(in.paths, in.config, in.auth_epoch, std::move(origin), roots, ex, blocking);
  });
  auto made = co_await std::move(create);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto host = std::make_shared<ParentHost>(std::move(*made));

  auto input = dovek_app_server::stdio_io::spawn_reader(ex, in.input_fd);
  if (!input) co_return std::unexpected(Error::Io{input.error().message()});
  auto forwarder = dovek_app_server::stdio_io::spawn_writer_with_timeout(ex, in.output_fd, host->take_receiver(),
                                                                         host->outbound().failure());
  if (!forwarder) co_return std::unexpected(Error::Io{forwarder.error().message()});
  // Created before the reader starts and shared with it, so an end that comes at once is still
  // recorded for the first phase.
  auto end = std::make_shared<LinkEnd>();
  dovek_async::detach(ex, run_reader(host, std::move(*input), end));

  std::optional<Outcome> outcome;
  // Phase 1: no client before the parent serves credentials and the recovered sessions are back.
  auto started = std::make_shared<std::optional<Outcome>>();
  auto watcher = host->outbound().failure().watcher();
  auto phase1 = dovek_async::first_of(link_ended(end), start_up(host, in.paths, started),
                                      link_failed_or_stopped(watcher, outside));
  size_t first = co_await std::move(phase1);
  // If the parent closes the link before answering, the reader's success becomes the result and no
  // client is served. With index 2, an outside stop takes precedence over a link failure. With
  // index 1, `started` has been filled on both paths of `start_up`, and just its error ends the
  // run here.
  if (first == 0) outcome = end->get();
  else if (first == 2 && outside.is_set()) outcome = Outcome{};
  else if (first == 2) outcome = std::unexpected(failure_of(watcher));
  else if (!**started) outcome = **started;

  if (!outcome) {
    // Phase 2: the parent's clients, until the stop watch fires or an accept fails.
    dovek_app_server::daemon::ShutdownFlag flag;
    // Separate from `outside`, because the accept loop must also end when the link or the hub
    // does.
    auto watched = std::make_shared<std::optional<Outcome>>();
    auto watch = dovek_async::spawn(ex, watch_stop(host, end, flag, outside, watched));
    auto serve = dovek_app_server::daemon::serve(host->server(), std::move(*listener), flag);
    auto served = co_await std::move(serve);
    // The accept loop failed while the watcher was still waiting. Its error is kept and the
    // watcher aborted, since the join below could otherwise wait for an event that never comes. If
    // the watcher has finished, its verdict is used instead.
    if (!served && !watch.is_finished()) {
      outcome = std::move(served);
      watch.abort();
    }
    try {
      // Joining before `watched` is read ensures that the watcher no longer writes to it.
      auto joined = watch.join();
      co_await std::move(joined);
    } catch (...) {
    }
    if (!outcome) outcome = watched->value_or(Outcome{});
  }

  // Every path that reached a phase comes through here. The hub is stopped and shut down first and
  // the forwarder ended last, so the way out to the parent stays open meanwhile.
  host->credentials()->close();
  auto stop_op = hub->stop();
  (void)co_await std::move(stop_op);
  auto shutdown_op = hub->shutdown();
  co_await std::move(shutdown_op);
  forwarder->abort();
  auto forwarder_op = forwarder_stopped(*forwarder);
  co_await std::move(forwarder_op);
  // Set on every path by now: by the first phase, by a failed accept, or from the watcher's
  // verdict.
  co_return std::move(*outcome);
}

}  // namespace

std::expected<void, velmora_program::CliError> serve_parent(HostInputs inputs) {
  // Declared first and so destroyed last, after the task and the flag that use it.
  dovek_async::Runtime runtime(dovek_app_server::daemon::loop_count(), 2);
  // A signal that ends a process ends this server as the daemon's does: its clients end, the hub
  // stops its turns and their commands, and the socket and the lock go.
  dovek_app_server::daemon::ShutdownFlag outside;
  // Installed before the server task is spawned, so a signal during start-up also ends in the
  // orderly shutdown. The handlers' copies of the flag share one state with the copy given to the
  // task.
  for (int signo : {SIGTERM, SIGINT, SIGHUP})
    dovek_async::on_signal(runtime.executor(), signo, [outside] { outside.set(); });
  auto task = dovek_async::spawn(runtime.executor(), serve_phases(std::move(inputs), &runtime, outside));
  auto served = task.wait();
  if (!served) return std::unexpected(velmora_program::CliError(served.error().to_string()));
  return {};
}

}  // namespace velmora::cmd::app_server::parent
