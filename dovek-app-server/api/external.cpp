/*
 * Decides whether a request may use an external agent's session. `owner_of` reduces a loaded
 * session to its engine and account, and `check_session_account` compares that account with the
 * one `current_account` gets from the credential provider. The other two functions refuse backends
 * and modes that external agents do not take.
 */
#include "dovek-app-server/api/external.h"

#include "dovek-app-server/backend/session.h"

#include "async/awaitable.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-runtime/credentials.h"

namespace dovek_app_server::api::external {

namespace v1 = dovek_protocol::v1;

std::expected<dovek_session_store::external_agent::ExternalAgent, v1::Error> native_backend(v1::Backend wire) {
  if (auto agent = v1::external_agent(wire)) return *agent;
  return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Unknown native backend"});
}

std::expected<void, v1::Error> external_mode(v1::SessionMode mode, bool unattended) {
  if (unattended)
    return std::unexpected(
        v1::Error{v1::ErrorCode::InvalidParams, "Unattended approval mode requires the Velmora agent"});
  // An ordering test: a mode numbered above `Plan` is refused too.
  if (mode >= v1::SessionMode::Plan)
    return std::unexpected(
        v1::Error{v1::ErrorCode::InvalidParams, "Plan mode is not supported for external agent sessions"});
  return {};
}

dovek_async::Async<std::expected<std::string, v1::Error>> current_account(
    const dovek_runtime::credentials::CredentialProvider& credentials) {
  // Awaited from a named local: GCC 12 mishandles temporaries converted inside a co_await operand.
  auto asking = credentials.credential(std::nullopt);
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(v1::Error{v1::ErrorCode::Internal, credential.error().to_string()});
  co_return std::move(credential->account);
}

SessionOwner owner_of(const backend::Session& session) {
  // Any kind other than `Live` counts as external and so gets the account check.
  return {.engine = session.kind() == backend::Kind::Live ? Engine::Own : Engine::External,
          .account = session.account_id()};
}

dovek_async::Async<std::expected<void, v1::Error>> check_session_account(
    const dovek_runtime::credentials::CredentialProvider& credentials, SessionOwner session) {
  if (session.engine == Engine::Own) co_return std::expected<void, v1::Error>{};
  // `session.account` is a view that is read after this await, so the text behind it must outlive
  // the whole check.
  auto account = co_await current_account(credentials);
  if (!account) co_return std::unexpected(account.error());
  // An exact comparison; a failed credential lookup has already returned the provider's error
  // rather than a mismatch.
  if (*account != session.account)
    co_return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "This session belongs to another account"});
  co_return std::expected<void, v1::Error>{};
}

}  // namespace dovek_app_server::api::external
