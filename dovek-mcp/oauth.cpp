/*
 * Connects the account token refresher to MCP servers and decides which credentials and which
 * errors a connection gets. ServerOAuth fetches tokens through a shared AuthRefresher, while
 * apply_refresh_result interprets the refresh done before connecting. Both rely on needs_login to
 * separate a login the user must repeat from a failure that may pass. DiscoveryAuth::take_for then
 * hands each ready provider to its connection, and that choice later determines what
 * authentication_error reports.
 */
#include "dovek-mcp/oauth.h"

#include "async/task.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "log/log.h"

namespace dovek_mcp::oauth {

namespace {
constexpr std::string_view kTarget = "dovek_mcp::oauth";

// A failed refresh calls for a new login only when it is permanent; a temporary one counts as a
// plain refresh failure, so the user is not sent to log in again for it.
bool needs_login(const dovek_auth::AuthError& e) {
  using K = dovek_auth::AuthError::Kind;
  return e.kind() == K::NotLoggedIn || (e.kind() == K::RefreshFailed && e.permanent());
}
}  // namespace

std::shared_ptr<dovek_auth::storage::TokenStorage> storage_for(const std::filesystem::path& state_root,
                                                               std::string_view server) {
  return std::make_shared<dovek_auth::storage::file::FileStorage>(state_root / "mcp-auth" /
                                                                  (std::string(server) + ".json"));
}

// Joins the scopes with single spaces, the form OAuth uses: {"read", "write"} becomes "read
// write", and an empty list gives an empty string.
dovek_auth::oauth::OAuthConfig oauth_config(std::string issuer, const dovek_config::mcp::ResolvedMcpOAuth& settings) {
  std::string scope;
  for (const auto& s : settings.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  return dovek_auth::oauth::OAuthConfig{std::move(issuer), settings.audience, settings.client, std::move(scope)};
}

McpError credential_error(std::string_view server, const dovek_auth::AuthError& e) {
  if (needs_login(e)) return McpError::AuthenticationRequired{std::string(server)};
  return McpError::OAuthRefresh{std::string(server)};
}

ServerOAuth::ServerOAuth(std::string server, std::shared_ptr<dovek_auth::refresh::AuthRefresher> refresher)
    : server_(std::move(server)), refresher_(std::move(refresher)) {}

dovek_async::Async<std::expected<std::string, McpError>> ServerOAuth::credential(std::optional<std::string> stale) {
  // The refresh runs in a task of its own: a caller that goes away does not lose a new login.
  auto op = stale ? refresher_->force_refresh_durable(std::move(*stale)) : refresher_->refresh_if_needed_durable();
  // server_ is read after this suspension when the refresh fails, so the ServerOAuth must stay
  // alive until the coroutine finishes.
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(credential_error(server_, r.error()));
  co_return std::move(r->access_token);
}

// bearer is written only on success; on either failure it keeps the value it had.
RefreshOutcome apply_refresh_result(std::string_view server,
                                    const std::expected<dovek_auth::token::StoredToken, dovek_auth::AuthError>& result,
                                    std::optional<std::string>& bearer) {
  if (result) {
    bearer = result->access_token;
    return RefreshOutcome::Ready;
  }
  if (needs_login(result.error())) {
    dovek_log::warn(kTarget, "mcp server needs a login; skipping OAuth connection", {{"server", std::string(server)}});
    return RefreshOutcome::NeedsLogin;
  }
  dovek_log::warn(kTarget, "mcp oauth: token refresh failed", {{"server", std::string(server)}});
  return RefreshOutcome::RefreshFailed;
}

void log_refresher_init_failure(std::string_view server, const dovek_auth::AuthError& e) {
  dovek_log::warn(kTarget, "mcp oauth: refresher init failed",
                  {{"server", std::string(server)}, {"error", e.to_string()}});
}

}  // namespace dovek_mcp::oauth

namespace dovek_mcp::connection {

client::error::McpError ConnectionAuth::authentication_error(std::string server) const {
  if (std::holds_alternative<OAuth>(value)) return client::error::McpError::AuthenticationRequired{std::move(server)};
  if (std::holds_alternative<FixedBearer>(value))
    return client::error::McpError::StaticAuthenticationRejected{std::move(server)};
  return client::error::McpError::AuthenticationRejected{std::move(server)};
}

}  // namespace dovek_mcp::connection

namespace dovek_mcp::manager {

// Removes the provider it returns, so a second call for the same server falls through to the
// checks on the configured transport.
connection::ConnectionAuth DiscoveryAuth::take_for(const std::string& server,
                                                   const dovek_config::mcp::ResolvedMcpServerConfig& cfg) {
  using dovek_config::mcp::ResolvedMcpTransport;
  if (providers) {
    if (auto it = providers->find(server); it != providers->end()) {
      // The pointer has to be moved out first, since erase destroys the map element that holds it.
      auto provider = std::move(it->second);
      providers->erase(it);
      return {connection::ConnectionAuth::OAuth{std::move(provider)}};
    }
  }
  // The oauth test matters because the discovery refresh stores its token in bearer_token too.
  // Without it, an OAuth server that has no provider left would pass for one with a fixed token.
  if (const auto* http = std::get_if<ResolvedMcpTransport::StreamableHttp>(&cfg.transport.value);
      http && http->bearer_token && !http->oauth)
    return {connection::ConnectionAuth::FixedBearer{}};
  return {connection::ConnectionAuth::Configured{}};
}

}  // namespace dovek_mcp::manager
