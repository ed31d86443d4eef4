/*
 * Ties work on outside services to the account the session began with. account_credential
 * refreshes the stored login and then compares its account, and mcp_sign_in passes that check
 * before it loads the config and starts the server's login. Server switches skip the account check
 * and only edit the config under its lock.
 */
#include "velmora-program/service_accounts.h"

#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/refresh.h"
#include "velmora-program/config_lock.h"
#include "velmora-program/settings_edits.h"

namespace velmora_program::service_accounts {

dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> account_credential(
    std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher, std::string session_account) {
  auto stored = co_await refresher->refresh_if_needed();
  if (!stored) co_return std::unexpected(CliError(stored.error().to_string()));
  auto account = stored->account_id();
  // A login without an account id counts as a changed account.
  if (!account || *account != session_account) co_return std::unexpected(CliError(kAccountChanged));
  co_return std::move(*stored);
}

// paths and env are references, so the caller must keep them alive until the coroutine ends.
dovek_async::Async<std::expected<dovek_auth::token::StoredToken, CliError>> mcp_sign_in(
    std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher, std::string session_account,
    const dovek_config::paths::Paths& paths, std::string server, mcp_oauth::LoginOptions options,
    const dovek_env::Environment& env, dovek_async::Executor blocking, dovek_auth::oauth::BrowserOpener opener) {
  // Only a gate: the token returned at the end comes from the server's login, not from this
  // account.
  auto account = co_await account_credential(std::move(refresher), std::move(session_account));
  if (!account) co_return std::unexpected(account.error());
  auto config = co_await dovek_async::run_blocking(blocking, [&paths] { return dovek_config::Config::load(paths); });
  if (!config) co_return std::unexpected(CliError(config.error().to_string()));
  auto op = mcp_oauth::login(paths, *config, std::move(server), std::move(options), env, blocking, std::move(opener));
  co_return co_await std::move(op);
}

std::expected<void, CliError> switch_mcp_server(const dovek_config::paths::Paths& paths, std::string_view name,
                                                bool enabled) {
  return config_lock::update(
      paths, [&](dovek_config::Config& c) { return settings_edits::set_mcp_server_enabled(c, name, enabled); });
}

}  // namespace velmora_program::service_accounts
