/*
 * Signs in to a configured MCP server through the browser or the device flow, and removes a stored
 * sign-in. login resolves the server's configuration, builds its OAuth client and token storage,
 * and picks a flow; in Auto mode a browser that fails to open leads on to the device flow. Both
 * flows receive the same storage, which storage_for ties to the server's own file, and
 * remove_credential reaches that file the same way.
 */
#include "velmora-program/mcp_oauth.h"

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/device.h"
#include "dovek-auth/storage.h"
#include "env/environment.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/utf8.h"
#include "velmora-program/remote_session.h"

namespace velmora_program::mcp_oauth {

namespace {

using dovek_auth::AuthError;
using dovek_auth::oauth::LoginReporting;
using Result = std::expected<dovek_auth::token::StoredToken, CliError>;

[[nodiscard]] CliError from(const AuthError& e) { return CliError(e.to_string()); }

// `channel` is a reference into login's own options, which stay alive because login awaits this
// coroutine to its end.
[[nodiscard]] dovek_async::Async<Result> device_sign_in(
    dovek_auth::oauth::OAuthConfig config, std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
    const std::optional<account_auth::ProgressChannel::Sender>& channel, dovek_async::Executor blocking) {
  std::expected<dovek_auth::token::StoredToken, AuthError> r;
  if (channel) {
    auto op = account_auth::device_login(std::move(config), std::move(storage), *channel, blocking);
    r = co_await std::move(op);
  } else {
    auto op = dovek_auth::device::wait_for_approval(std::move(config), std::move(storage), blocking);
    r = co_await std::move(op);
  }
  if (!r) co_return std::unexpected(from(r.error()));
  co_return std::move(*r);
}

}  // namespace

std::shared_ptr<dovek_auth::storage::TokenStorage> storage_for(const dovek_config::paths::Paths& paths,
                                                               const std::string& server) {
  return std::make_shared<dovek_auth::storage::file::FileStorage>(paths.mcp_auth_file(server));
}

dovek_auth::oauth::OAuthConfig oauth_config(const dovek_config::Config& config,
                                            const dovek_config::mcp::ResolvedMcpOAuth& oauth) {
  std::string scope;
  // Scopes are joined by single spaces, so "read" and "write" become "read write"; no scopes give
  // an empty string.
  for (const auto& s : oauth.scopes) scope += (scope.empty() ? "" : " ") + s;
  return {config.development.auth_issuer, oauth.audience, oauth.client, scope};
}

// As a coroutine this keeps `paths`, `config` and `env` as references, so the caller must keep
// them alive until the result has arrived.
dovek_async::Async<Result> login(const dovek_config::paths::Paths& paths, const dovek_config::Config& config,
                                 std::string server, LoginOptions options, const dovek_env::Environment& env,
                                 dovek_async::Executor blocking, dovek_auth::oauth::BrowserOpener opener) {
  auto resolved = config.resolve_mcp_servers_lossy(env);
  if (!resolved) co_return std::unexpected(CliError(resolved.error().to_string()));
  // Invalid entries are looked up first, so a server with a broken table reports its own error
  // instead of being called unknown. Broken tables of other servers do not stop this sign-in.
  if (auto bad = resolved->invalid.find(server); bad != resolved->invalid.end())
    co_return std::unexpected(CliError(bad->second.error));
  auto found = resolved->servers.find(server);
  if (found == resolved->servers.end())
    co_return std::unexpected(
        CliError("unknown MCP server '" + server + "' (add an `[mcp.servers." + server + "]` table first)"));
  // `http` points into `resolved`, which therefore has to outlive its use.
  const auto* http =
      std::get_if<dovek_config::mcp::ResolvedMcpTransport::StreamableHttp>(&found->second.transport.value);
  if (http == nullptr || !http->oauth)
    co_return std::unexpected(CliError("MCP server '" + server +
                                       "' is not configured for OAuth login — set `oauth_audience`, `oauth_client`, "
                                       "and `oauth_scopes` on a `streamable_http` server"));
  auto oauth = oauth_config(config, *http->oauth);
  auto storage = storage_for(paths, server);

  // In Auto mode a remote shell goes straight to the device flow without trying a browser; an
  // explicit Browser choice is kept even there.
  bool device = options.method == SignInMethod::Device ||
                (options.method == SignInMethod::Auto &&
                 remote_session::is_remote_session(env) == remote_session::RemoteSession::RemoteShell);
  if (!device) {
    LoginReporting reporting = options.reporting;
    // Auto switches to the RequireBrowser form of the chosen reporting, Quiet or console, because
    // a device flow stands ready if no browser opens. An explicit Browser choice keeps the
    // caller's reporting unchanged.
    if (options.method == SignInMethod::Auto)
      reporting = reporting == LoginReporting::Quiet ? LoginReporting::QuietRequireBrowser
                                                     : LoginReporting::ConsoleRequireBrowser;
    // `oauth` and `storage` are passed without a move because the device flow below may still need
    // them.
    auto op = dovek_auth::oauth::start_browser_login(oauth, reporting, storage, blocking, opener);
    auto r = co_await std::move(op);
    if (r) co_return std::move(*r);
    // Only an error of kind Browser in Auto mode falls through. Any other failure ends the
    // sign-in, so the user is not asked to start over by device after, say, a refused login.
    if (options.method == SignInMethod::Browser || r.error().kind() != AuthError::Kind::Browser)
      co_return std::unexpected(from(r.error()));
    dovek_log::warn("velmora::mcp_oauth", "mcp oauth: browser open failed; using device login",
                    {{"error", r.error().to_string()}});
  }
  auto op = device_sign_in(std::move(oauth), std::move(storage), options.instructions, blocking);
  co_return co_await std::move(op);
}

}  // namespace velmora_program::mcp_oauth

namespace velmora_program::mcp_oauth {

std::expected<void, CliError> remove_credential(const dovek_config::paths::Paths& paths, std::string_view server) {
  // The name becomes part of a file name, so it must be a single path component. The configuration
  // is not consulted, so a server whose table is already gone can still be signed out.
  if (auto ok = dovek_fs::path::validate_path_component(server, "mcp server name"); !ok)
    return std::unexpected(CliError(ok.error().message()));
  if (auto r = mcp_oauth::storage_for(paths, std::string(server))->remove(); !r)
    return std::unexpected(CliError(r.error().to_string()));
  return {};
}

}  // namespace velmora_program::mcp_oauth
