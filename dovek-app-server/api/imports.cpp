/*
 * Settles which account a connection's imports belong to, and ends the pending ones when that
 * cannot be settled. The kind of the installed thread picks the path: an external thread goes
 * straight to the account check, the other kinds go through the configuration, the provider and
 * its account.
 */
#include "dovek-app-server/api/imports.h"

#include "async/awaitable.h"
#include "config/config.h"
#include "dovek-app-server/api/external.h"
#include "dovek-app-server/api/identity.h"

namespace dovek_app_server::api::imports {

namespace v1 = dovek_protocol::v1;

namespace {

[[nodiscard]] dovek_async::Async<std::expected<std::string, v1::Error>> owner(const identity::Connection& connection,
                                                                              const InstalledThread& installed) {
  if (installed.kind == InstalledThread::Kind::External) {
    auto checking = external::check_session_account(
        connection.credentials(), {.engine = external::Engine::External, .account = installed.account});
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::unexpected(checked.error());
    co_return installed.account;
  }
  auto reading = identity::read_session_config(connection);
  auto config = co_await std::move(reading);
  const bool own = installed.kind == InstalledThread::Kind::Own;
  // A thread of kind None has no provider of its own, so the configured default stands in.
  auto provider = config.resolve_model_provider(own ? installed.provider : config.default_model_provider);
  if (!provider) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, "The model provider is unavailable"});
  auto asking = identity::session_account(connection, *provider);
  auto account = co_await std::move(asking);
  if (!account) co_return std::unexpected(account.error());
  // Only an own-engine thread has a stored account to compare: loaded under A with B signed in
  // now, it is refused, while without a thread B is simply the owner.
  if (own && *account != installed.account)
    co_return std::unexpected(
        v1::Error{v1::ErrorCode::Forbidden, "This host's sign-in changed; reopen the conversation"});
  co_return std::move(*account);
}

}  // namespace

dovek_async::Async<std::expected<std::string, v1::Error>> begin_import(
    const identity::Connection& connection, InstalledThread installed,
    std::function<dovek_async::Async<void>()> abandon_imports) {
  auto finding = owner(connection, installed);
  auto found = co_await std::move(finding);
  // An empty callback is allowed and skipped; calling an empty std::function would throw.
  if (!found && abandon_imports) {
    auto abandoning = abandon_imports();
    co_await std::move(abandoning);
  }
  co_return found;
}

}  // namespace dovek_app_server::api::imports
