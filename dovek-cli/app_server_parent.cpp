/*
 * Starts an app-server for a parent process once all that the parent passed has been checked.
 * run() reads the user's own configuration, then builds a fresh one around the parent's endpoints
 * and serves under the isolated state root. It ends in one of two branches: a Unix socket, guarded
 * by the lock of the state root, or standard input and output on a runtime made here. The first
 * failed check ends the run, so the order of the checks decides which error the parent sees.
 */
#include "dovek-cli/app_server_parent.h"

#include <filesystem>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/trust.h"
#include "daemon-link/lock.h"
#include "dovek-app-server/stdio.h"
#include "dovek-cli/cmd/app_server/parent_mode.h"
#include "dovek-cli/cmd/app_server/parent_socket.h"
#include "dovek-cli/cmd/app_server/serve.h"
#include "env/environment.h"
#include "formats/url.h"
#include "fs/path.h"
#include "velmora-program/machine_label.h"
#include "velmora-program/run_trust.h"

namespace velmora::cmd::app_server {

std::expected<std::string, velmora_program::CliError> validate_parent_endpoint(std::string_view endpoint) {
  const velmora_program::CliError refused("parent endpoint must be an HTTPS host root (HTTP only for loopback IPs)");
  auto url = dovek_formats::Url::parse(endpoint);
  // A text that does not parse, a URL without a host and one with an empty host all get the same
  // refusal.
  if (!url || !url->host() || url->host()->empty()) return std::unexpected(refused);
  if (url->scheme() == "http") {
    const std::string& host = *url->host();
    // The kind of host is tested along with its text, so a name such as `127.example.com` does not
    // pass as an address. Any IPv4 address that begins with 127 will do, but for IPv6 only
    // `[::1]`, whose brackets are part of the host text.
    bool loopback = (url->host_kind() == dovek_formats::HostKind::Ipv4 && host.starts_with("127.")) ||
                    (url->host_kind() == dovek_formats::HostKind::Ipv6 && host == "[::1]");
    if (!loopback) return std::unexpected(refused);
  } else if (url->scheme() != "https") {
    return std::unexpected(refused);
  }
  if (!url->username().empty() || url->has_password() || url->path() != "/" || url->query() || url->fragment())
    return std::unexpected(refused);
  return url->serialize();
}

namespace parent {

// Blocks for as long as the server lives, so success means that it has ended without an error.
std::expected<void, velmora_program::CliError> run(const velmora_program::AppServerArgs& args, bool trust_workspace,
                                                   bool memory_allowed, const dovek_env::Environment& env) {
  // Both serving branches dereference the epoch without asking again, so its presence is settled
  // here.
  if (!args.parent_auth_epoch) return std::unexpected(velmora_program::CliError("parent auth epoch is required"));
  // Two sets of paths are in use: these are the user's and lead to the user's configuration, while
  // `isolated` below is the root of the server's own state.
  auto user_paths = dovek_config::paths::Paths::discover(env);
  if (!user_paths) return std::unexpected(velmora_program::CliError(user_paths.error().to_string()));
  auto user_config = dovek_config::Config::load(*user_paths);
  if (!user_config) return std::unexpected(velmora_program::CliError(user_config.error().to_string()));

  // The endpoints as they are used: each one given, in its normalised text.
  dovek_config::development::DevelopmentConfig development;
  // One row ties an argument to its error and its destination. It holds a reference and a pointer,
  // so `args`, `development` and `agents` must outlive the table.
  struct Endpoint {
    const std::optional<std::string>& value;
    const char* missing;  // null: optional
    std::string* used;
  };
  std::string agents;
  const Endpoint endpoints[] = {
      {args.api_url, "parent model endpoint is required", &development.api_url},
      {args.search_api_url, "parent search endpoint is required", &development.search_api_url},
      {args.image_api_url, nullptr, &development.image_api_url},
      {args.storage_api_url, nullptr, &development.storage_api_url},
      {args.managed_agents_url, "parent Agents endpoint is required", &agents},
  };
  // Each row is finished before the next begins, so a malformed model endpoint is reported ahead
  // of a missing search endpoint.
  for (const auto& e : endpoints) {
    if (!e.value) {
      if (e.missing) return std::unexpected(velmora_program::CliError(e.missing));
      // An optional endpoint that is not given leaves the default of DevelopmentConfig in place.
      continue;
    }
    // An optional endpoint that is given has to meet the same rule as a required one.
    auto ok = validate_parent_endpoint(*e.value);
    if (!ok) return std::unexpected(ok.error());
    *e.used = std::move(*ok);
  }
  // The Agents endpoint is required, so the loop has either filled `agents` or returned.
  development.managed_agents_url = agents;

  // Trust is judged by the user's configuration. The one built below would not do, since it takes
  // only the `[app_server]` table from the user.
  if (auto ok = velmora_program::run_trust::check_run_trust(*user_config, trust_workspace, env); !ok)
    return std::unexpected(ok.error());
  if (!args.state_dir) return std::unexpected(velmora_program::CliError("parent state directory is required"));
  auto isolated = dovek_config::paths::Paths::from_root(*args.state_dir);
  if (!isolated) return std::unexpected(velmora_program::CliError(isolated.error().to_string()));
  auto current = dovek_fs::path::current_dir();
  if (!current) return std::unexpected(velmora_program::CliError(current.error().message()));
  const std::filesystem::path cwd = std::move(*current);

  velmora_program::ListenTransport listen = args.listen.value_or(velmora_program::ListenTransport::Stdio);
  if (listen == velmora_program::ListenTransport::Stdio && args.parent_socket)
    return std::unexpected(velmora_program::CliError("A parent socket requires --listen unix"));
  // Together with the test above this ties the socket to the transport, so the Unix branch can
  // dereference `args.parent_socket` without asking again.
  if (listen == velmora_program::ListenTransport::Unix && !args.parent_socket)
    return std::unexpected(velmora_program::CliError("persistent parent socket is required"));
  // The runtime's configuration: the defaults, the parent's endpoints and the user's
  // `[app_server]` table.
  dovek_config::Config config;
  config.development = std::move(development);
  config.app_server = user_config->app_server;
  // The name this machine goes by, as for every server; the version has a field of its own.
  std::string name = args.name.value_or(velmora_program::machine_label());
  // The memory of the isolated state root, switched by the user's memory settings.
  const auto memory = dovek_app_server::memory::policy_for(memory_allowed, user_config->memory);
  if (listen == velmora_program::ListenTransport::Unix) {
    // One server per state root, and a socket that no other user or live server has.
    auto lock = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(isolated->root()));
    if (!lock) return std::unexpected(lock.error());
    // The check takes the held lock, so a process that failed to get the state root never comes as
    // far as the socket.
    if (auto ok = check_parent_socket(*args.parent_socket, *lock); !ok) return ok;
    // `config` and `name` are moved away here, which is possible because this branch returns
    // before the code below would read them.
    auto served = serve_parent({.paths = isolated->with_prompt_sources(*user_paths),
                                .config = std::move(config),
                                .name = std::move(name),
                                .auth_epoch = *args.parent_auth_epoch,
                                .socket = *args.parent_socket,
                                .workspace = cwd,
                                .memory = memory,
                                .input_fd = 0,
                                .output_fd = 1});
    // The lock goes only once everything else has.
    return served;
  }
  // Over standard input and output the parent is the one client, and it supplies the credentials.
  dovek_async::Runtime runtime(2, 2);
  // The options hold the runtime's address and its executor, so the runtime must outlive them and
  // the task. It is declared before both and therefore destroyed after them.
  dovek_app_server::stdio::ServeOptions options{
      .paths = isolated->with_prompt_sources(*user_paths),
      .config = std::move(config),
      .cwd = cwd,
      .name = std::move(name),
      .credentials = {.own = nullptr, .parent_auth_epoch = *args.parent_auth_epoch},
      .blocking = runtime.blocking_executor(),
      .runtime = &runtime,
      .memory = memory};
  // Stopped from outside, it ends as the other server on standard input and output does.
  options.stop.emplace();
  // The signals are tied to the stop once it has a value, and before the options are moved into
  // the server.
  end_on_signals(runtime, *options.stop);
  auto task = dovek_async::spawn(runtime.executor(), dovek_app_server::stdio::serve(std::move(options)));
  // The calling thread waits here until serve() has finished.
  auto served = task.wait();
  if (!served) return std::unexpected(velmora_program::CliError(served.error().to_string()));
  return {};
}

}  // namespace parent
}  // namespace velmora::cmd::app_server
