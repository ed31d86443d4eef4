#include "dovek-cli/cmd/app_server/serve.h"
#include "dovek-app-server/live/cloud_tasks.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "daemon-link/lock.h"
#include "daemon-link/paths.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/recovery.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/stdio.h"
#include "dovek-app-server/visuals.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cmd/app_server/control_socket.h"
#include "dovek-cli/cmd/app_server/remote_host.h"
#include "dovek-cli/cmd/app_server/shutdown_watch.h"
#include "dovek-cli/cmd/daemon_remote_name.h"
#include "dovek-remote/local_server.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tools/service/search_api/endpoint.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "process/child.h"
#include "session-store/root_agents.h"
#include "velmora-program/machine_label.h"

namespace velmora::cmd::app_server {

namespace {

using Credentials = dovek_app_server::server::Server::Credentials;

[[nodiscard]] std::expected<void, velmora_program::CliError> from(
    std::expected<void, dovek_app_server::error::Error> r) {
  if (!r) return std::unexpected(velmora_program::CliError(r.error().to_string()));
  return {};
}

// The sessions of an update's restart come back, as clients of the server.
dovek_async::Async<void> reopen(std::shared_ptr<dovek_app_server::server::Server> server) {
  auto op = dovek_app_server::recovery::reopen_sessions(
      server->paths(), server->blocking(), [server] { return dovek_app_server::recovery::server_connection(server); });
  co_await std::move(op);
}

dovek_async::Async<void> joined(const dovek_async::TaskHandle<void>& task) {
  try {
    auto op = task.join();
    co_await std::move(op);
  } catch (...) {
  }
}

// The control socket's clients until `accepting` is set; the accept loop's failure is left in
// `outcome`.
dovek_async::Async<void> clients(std::shared_ptr<dovek_app_server::server::Server> server,
                                 dovek_async::UnixListener listener, dovek_app_server::daemon::ShutdownFlag accepting,
                                 dovek_app_server::daemon::ShutdownFlag stop,
                                 std::expected<void, dovek_app_server::error::Error>& outcome) {
  auto op = dovek_app_server::daemon::serve(std::move(server), std::move(listener), accepting);
  outcome = co_await std::move(op);
  // A failed accept loop stops the daemon, the remote-control socket's loop with it.
  stop.set();
}

[[nodiscard]] dovek_async::Async<std::expected<void, dovek_app_server::error::Error>> serve_daemon(
    DaemonInputs in, dovek_async::Runtime* runtime) {
  auto blocking = runtime->blocking_executor();
  using dovek_app_server::error::Error;
  namespace hub = dovek_app_server::hub;
  auto ex = co_await dovek_async::current_executor();
  auto files = dovek_daemon_link::DaemonPaths::create(in.paths.root());
  auto listener = daemon::bind_control_socket(ex, files.control_socket);
  if (!listener) co_return std::unexpected(Error::Io{listener.error().message()});
  auto remote_listener = daemon::bind_control_socket(ex, files.remote_control_socket);
  if (!remote_listener) {
    // The start is undone: no socket file stays that nobody serves.
    listener->close();
    (void)dovek_fs::file::remove_file(files.control_socket);
    co_return std::unexpected(Error::Io{remote_listener.error().message()});
  }
  // Shared by every client and outliving them: idle sessions are reaped, and a client on this
  // machine may stop or retire it.
  auto shared = hub::SessionHub::with_idle_timeout(
      hub::kIdleTimeout, std::make_shared<dovek_app_server::canvas_recovery::Handoff>(blocking));
  hub::SessionHub::spawn_reaper(shared, ex);
  shared->set_stoppable();
  // The installation record is file work: it runs on the blocking pool.
  auto create = dovek_async::run_blocking(blocking, [&] {
    // Named after the machine name of the remote-control settings, on or off.
    in.name = daemon::remote_control_name(in.paths, in.name);
    // One memory for every session of the daemon, its settings reread before each turn.
    auto memory =
        dovek_app_server::memory::ServerMemory::start(in.memory, in.paths, in.config, in.credentials, *runtime);
    return dovek_app_server::server::Server::create(
        in.paths, in.config, in.credentials,
        dovek_app_server::server::Origin{
            .name = dovek_app_server::server::ServerName::from(in.name),
            .hub = shared,
            .memory = std::move(memory),
            .remote = false,
            .host_kind = 0,
            .runtime = runtime,
            .visuals = dovek_app_server::visuals::canvas_libraries(dovek_env::Environment::capture()),
            .cloud_tasks = dovek_app_server::live::cloud_tasks::slots_maker(),
            .root_agents = std::make_shared<const dovek_session_store::root_agents::RootAgentStore>(in.paths),
            .model_read_pace = dovek_app_server::server::read_after_interval,
            .model_read_keeps_deltas = true},
        blocking);
  });
  auto server = co_await std::move(create);
  std::expected<void, Error> outcome;
  auto supervisor = daemon::remote_supervisor(in.paths, in.config,
                                              daemon::HostContext{.server = server ? *server : nullptr,
                                                                  .credentials = in.credentials,
                                                                  .executor = runtime->executor(),
                                                                  .maintenance = daemon::daemon_maintenance(in.paths)},
                                              std::move(in.remote_hosts), blocking);
  if (!server) {
    outcome = std::unexpected(server.error());
  } else {
    auto start_op = supervisor->start();
    co_await std::move(start_op);
    // The hub's stop (a client's stop or retirement) ends the daemon like a signal does.
    auto watch = dovek_async::spawn(ex, daemon::watch_shutdown(shared, in.shutdown, std::nullopt));
    // The sessions an update's restart left are reopened beside the clients: the daemon does not
    // wait for it, so a chat that comes meanwhile is answered. A stop cuts the reopening short.
    auto reopened = dovek_async::spawn(ex, reopen(*server));
    if (!in.shutdown.is_set()) {
      if (in.serving) in.serving(*server);
      // Both sockets accept until the stop wait lets go of them.
      dovek_app_server::daemon::ShutdownFlag accepting;
      auto stopping = dovek_async::spawn(ex, daemon::stop_wait(in.shutdown, accepting));
      auto op = dovek_async::all_of(clients(*server, std::move(*listener), accepting, in.shutdown, outcome),
                                    dovek_remote::local::serve(std::move(*remote_listener), supervisor, accepting));
      co_await std::move(op);
      in.shutdown.set();
      auto join_stop = joined(stopping);
      co_await std::move(join_stop);
    }
    reopened.abort();
    auto join_reopened = joined(reopened);
    co_await std::move(join_reopened);
    in.shutdown.set();
    auto join_watch = watch.join();
    co_await std::move(join_watch);
  }
  // Remote control goes before the sessions its streams reach.
  auto remote_op = supervisor->shutdown();
  co_await std::move(remote_op);
  // The clients have ended: the hub closes for good and its sessions are shut down.
  auto stop_op = shared->stop();
  (void)co_await std::move(stop_op);
  auto shutdown_op = shared->shutdown();
  co_await std::move(shutdown_op);
  (void)dovek_fs::file::remove_file(files.control_socket);
  (void)dovek_fs::file::remove_file(files.remote_control_socket);
  co_return outcome;
}

// The server's outcome, else the failure of a token refresh still pending when it returned.
[[nodiscard]] std::expected<void, velmora_program::CliError> after_refreshes(
    std::expected<void, velmora_program::CliError> served, dovek_async::Runtime& runtime,
    const dovek_auth::refresh::AuthRefresher& refresher) {
  auto drained = dovek_async::spawn(runtime.executor(), refresher.drain()).wait();
  if (!served) return served;
  if (!drained) return std::unexpected(velmora_program::CliError(drained.error().to_string()));
  return {};
}

// An interrupt ends a server on standard input and output at once, by the signal; the commands
// and servers its turns started lead process groups of their own, which the terminal's interrupt
// does not reach, so they are killed first rather than left running. Async-signal-safe.
void end_interrupted(int signo) {
  dovek_process::kill_bound_children_now();
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  (void)::sigaction(signo, &standard, nullptr);
  (void)::kill(::getpid(), signo);
}

}  // namespace

void end_on_signals(dovek_async::Runtime& runtime, const dovek_app_server::daemon::ShutdownFlag& stop) {
  for (int signo : {SIGTERM, SIGHUP}) dovek_async::on_signal(runtime.executor(), signo, [stop] { stop.set(); });
  // The interrupt is taken in its handler, not on a loop: it ends the server at once.
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = end_interrupted;
  ::sigemptyset(&on_interrupt.sa_mask);
  (void)::sigaction(SIGINT, &on_interrupt, nullptr);
}

std::expected<void, velmora_program::CliError> run_daemon(dovek_async::Runtime& runtime, DaemonInputs inputs) {
  // Taken before anything is bound, and released only once everything else has gone.
  auto lock = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(inputs.paths.root()));
  if (!lock) return std::unexpected(lock.error());
  auto task = dovek_async::spawn(runtime.executor(), serve_daemon(std::move(inputs), &runtime));
  return from(task.wait());
}

void apply_search_override(dovek_config::Config& config, const dovek_env::Environment& env) {
  config.development.search_api_url = dovek_tools::search_api::search_endpoint(env, config.development.search_api_url);
}

std::expected<void, velmora_program::CliError> serve(const velmora_program::AppServerArgs& args,
                                                     const dovek_config::paths::Paths& paths,
                                                     dovek_config::Config config, const dovek_env::Environment& env,
                                                     dovek_app_server::memory::Policy memory) {
  apply_search_override(config, env);
  std::string name = args.name.value_or(velmora_program::machine_label());
  const bool on_socket =
      args.listen.value_or(velmora_program::ListenTransport::Stdio) == velmora_program::ListenTransport::Unix;
  // A server on standard input and output has one client; the daemon serves many at once, with a
  // blocking thread for every two loops: each turn's start and end sync files, and on two threads
  // the turns that start or end together waited for each other's syncs, while as many threads as
  // loops spent in the file system's own locks as much CPU as they saved in waiting.
  const unsigned loops = on_socket ? dovek_app_server::daemon::loop_count() : 2;
  dovek_async::Runtime runtime(loops, std::max(2u, loops / 2));
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), runtime.blocking_executor());
  if (!created) return std::unexpected(velmora_program::CliError(created.error().to_string()));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  Credentials credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);

  if (on_socket) {
    DaemonInputs inputs{.paths = paths, .config = config, .credentials = credentials, .name = name, .memory = memory};
    // A hang-up, the default of which ends the process too, shuts the daemon down as SIGTERM
    // does: its turns' commands stop with it.
    for (int signo : {SIGTERM, SIGINT, SIGHUP})
      dovek_async::on_signal(runtime.executor(), signo, [flag = inputs.shutdown] { flag.set(); });
    return after_refreshes(run_daemon(runtime, std::move(inputs)), runtime, *refresher);
  }
  auto current = dovek_fs::path::current_dir();
  if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
  const std::filesystem::path cwd = std::move(*current);
  dovek_app_server::stdio::ServeOptions options{.paths = paths,
                                                .config = config,
                                                .cwd = cwd,
                                                .name = name,
                                                .credentials = {.own = credentials},
                                                .blocking = runtime.blocking_executor(),
                                                .runtime = &runtime,
                                                .memory = memory};
  // A parent's SIGTERM or a closed terminal's SIGHUP ends the server as the input's end does, so
  // no command of a turn outlives it. An interrupt still ends it at once, its commands with it.
  options.stop.emplace();
  end_on_signals(runtime, *options.stop);
  auto task = dovek_async::spawn(runtime.executor(), dovek_app_server::stdio::serve(std::move(options)));
  auto served = from(task.wait());
  // The stdio input thread may still wait for input: the runtime's end stops and joins it.
  return after_refreshes(std::move(served), runtime, *refresher);
}

}  // namespace velmora::cmd::app_server
