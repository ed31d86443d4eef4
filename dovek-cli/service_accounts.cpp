/*
 * Hands out a refreshed token only while it still belongs to the session's account, and switches a
 * single MCP server on or off through the locked configuration update.
 */
#include "dovek-cli/service_accounts.h"

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/refresh.h"
#include "dovek-cli/config_edits.h"
#include "dovek-cli/config_lock.h"

namespace velmora::cmd::service_accounts {

// The arguments are taken by value so that the coroutine frame owns them across the suspension.
dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> account_credential(
    std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher, std::string session_account) {
  auto stored = co_await refresher->refresh_if_needed();
  if (!stored) co_return std::unexpected(CliError(stored.error().to_string()));
  auto account = stored->account_id();
  // Compared after the refresh, on the very token to be returned. A token without an account id is
  // refused like a different account.
  if (!account || *account != session_account) co_return std::unexpected(CliError(kAccountChanged));
  co_return std::move(*stored);
}

std::expected<void, CliError> switch_mcp_server(const dovek_config::paths::Paths& paths, std::string_view name,
                                                bool enabled) {
  return config_lock::update(
      paths, [&](dovek_config::Config& c) { return chat_dispatcher::set_mcp_server_enabled(c, name, enabled); });
}

}  // namespace velmora::cmd::service_accounts
