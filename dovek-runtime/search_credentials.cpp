/*
 * Adapts the runtime's credential provider to the interface that the search client asks for
 * tokens. The adapter keeps only the provider and the account, no token, so each search call goes
 * through turn::fresh_credential again and meets its account check. The result is then translated
 * into the search client's own error type.
 */
#include "dovek-runtime/search_credentials.h"

#include <utility>

#include "async/awaitable.h"
#include "dovek-runtime/account_turn.h"
#include "dovek-tools/service/search_api/grpc.h"

namespace dovek_runtime::search_credentials {

namespace {

namespace search = dovek_tools::search_api;

class AccountToken final : public search::SearchCredentialProvider {
 public:
  AccountToken(std::shared_ptr<const credentials::CredentialProvider> provider, std::string account)
      : provider_(std::move(provider)), account_(std::move(account)) {}
  [[nodiscard]] dovek_async::Async<std::expected<std::string, search::SearchCredentialError>> primary_token(
      dovek_execution_contracts::cancel::CancelToken cancel) const override {
    // The empty optional says that no earlier token was refused.
    auto request = turn::fresh_credential(provider_, account_, std::optional<std::string>(), std::move(cancel));
    auto token = co_await std::move(request);
    if (!token)
      co_return std::unexpected(
          search::SearchCredentialError{search::SearchCredentialError::Unavailable{token.error().to_string()}});
    // Two layers are unwrapped in order: an error becomes Unavailable with its text, and success
    // without a token means that the cancel came first. Only after both checks may the token be
    // dereferenced.
    if (!*token) co_return std::unexpected(search::SearchCredentialError{search::SearchCredentialError::Cancelled{}});
    co_return std::move(**token);
  }

 private:
  std::shared_ptr<const credentials::CredentialProvider> provider_;
  std::string account_;
};

}  // namespace

std::shared_ptr<const search::SearchCredentialProvider> for_account(
    std::shared_ptr<const credentials::CredentialProvider> provider, std::string account) {
  return std::make_shared<const AccountToken>(std::move(provider), std::move(account));
}

}  // namespace dovek_runtime::search_credentials
