#include "dovek-cli/cmd/app_server/serve.h"

#include <unistd.h>

#include <csignal>
#include <optional>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/signals.h"
#include "async/task.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/stdio.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-cli/cmd/app_server/control_socket.h"
#include "dovek-cli/cmd/app_server/daemon_paths.h"
#include "dovek-cli/machine_label.h"
#include "dovek-runtime/credentials.h"
#include "fs/entry.h"
#include "fs/file.h"

namespace velmora::cmd::app_server {

namespace {

using Credentials = dovek_app_server::server::Server::Credentials;

[[nodiscard]] std::expected<void, CliError> from(std::expected<void, dovek_app_server::error::Error> r) {
  if (!r) return std::unexpected(CliError(r.error().to_string()));
  return {};
}

// The daemon's folder, owner-only when this makes it.
[[nodiscard]] std::expected<void, CliError> make_daemon_dir(const std::filesystem::path& dir) {
  auto made = dovek_fs::file::make_dir(dir, 0700);
  if (made || made.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists) return {};
  return std::unexpected(CliError(made.error().message()));
}

[[nodiscard]] dovek_async::Async<std::expected<void, dovek_app_server::error::Error>> serve_daemon(
    const dovek_config::paths::Paths& paths, const dovek_config::Config& config, Credentials credentials,
    std::string name, dovek_async::Executor blocking) {
  using dovek_app_server::error::Error;
  auto ex = co_await dovek_async::current_executor();
  auto files = daemon::DaemonPaths::create(paths.root());
  auto listener = daemon::bind_control_socket(ex, files.control_socket);
  if (!listener) co_return std::unexpected(Error::Io{listener.error().message()});
  // The installation record is file work: it runs on the blocking pool.
  auto create = dovek_async::run_blocking(blocking, [&] {
    return dovek_app_server::server::Server::create(
        paths, config, credentials,
        dovek_app_server::server::Origin{.name = dovek_app_server::server::ServerName::from(name),
                                         .hub = nullptr,
                                         .memory = nullptr,
                                         .remote = false},
        blocking);
  });
  auto server = co_await std::move(create);
  if (!server) co_return std::unexpected(server.error());
  dovek_app_server::daemon::ShutdownFlag shutdown;
  dovek_async::on_signal(ex, SIGTERM, [shutdown] { shutdown.set(); });
  dovek_async::on_signal(ex, SIGINT, [shutdown] { shutdown.set(); });
  auto op = dovek_app_server::daemon::serve(std::move(*server), std::move(*listener), shutdown);
  co_return co_await std::move(op);
}

}  // namespace

std::expected<void, CliError> serve(const AppServerArgs& args, const dovek_config::paths::Paths& paths,
                                    const dovek_config::Config& config) {
  std::string name = args.name.value_or(machine_label());
  dovek_async::Runtime runtime(2, 2);
  auto created = dovek_auth::refresh::AuthRefresher::create(dovek_runtime::auth::oauth_config(config),
                                                            dovek_auth::storage::active(), runtime.blocking_executor());
  if (!created) return std::unexpected(CliError(created.error().to_string()));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*created));
  Credentials credentials = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);

  if (args.listen.value_or(ListenTransport::Stdio) == ListenTransport::Unix) {
    if (auto ok = make_daemon_dir(daemon::DaemonPaths::create(paths.root()).dir); !ok) return ok;
    auto task = dovek_async::spawn(runtime.executor(),
                                   serve_daemon(paths, config, credentials, name, runtime.blocking_executor()));
    return from(task.wait());
  }
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CliError(ec.message()));
  dovek_app_server::stdio::ServeOptions options{.paths = paths,
                                                .config = config,
                                                .cwd = cwd,
                                                .name = name,
                                                .credentials = {.own = credentials},
                                                .blocking = runtime.blocking_executor()};
  auto task = dovek_async::spawn(runtime.executor(), dovek_app_server::stdio::serve(std::move(options)));
  auto served = from(task.wait());
  // The stdio input thread may still be blocked in a read: the process ends without waiting.
  return served;
}

}  // namespace velmora::cmd::app_server
