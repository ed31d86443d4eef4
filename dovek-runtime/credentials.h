#pragma once

// Bearer tokens for calls made as the signed-in user: a credential carries the token and the
// stable identity of its account, so that a session keeps talking as the account it began with.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/fwd.h"
#include "dovek-auth/token.h"
#include "dovek-runtime/error.h"

namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_auth::oauth {
struct OAuthConfig;
}
namespace dovek_config {
struct Config;
}

namespace dovek_runtime::credentials {

struct AccessCredential {
  std::string token;
  std::string account;  // issuer, line feed, subject
  std::optional<dovek_auth::token::Expiry> expires_at;

  // A credential that arrived from outside (a parent process): neither text may be blank.
  [[nodiscard]] static std::expected<AccessCredential, Error> create(std::string token, std::string account);
  // The token, when the credential belongs to `account` byte for byte.
  [[nodiscard]] std::expected<std::string, Error> for_account(std::string_view account) &&;
};

// Shared by many tasks at once.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // A credential usable now; with `stale`, the token a service has just refused.
  [[nodiscard]] virtual dovek_async::Async<std::expected<AccessCredential, Error>> credential(
      std::optional<std::string> stale) const = 0;
  // Waits for the refresh work and reports its first failure nobody has seen.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, Error>> drain() const = 0;
  // The signed-in account without network traffic.
  virtual std::optional<std::string> signed_in_account() const = 0;
};

// The provider over the account refresher: refreshes run in tasks of the refresher's own, so a
// caller that gives up never cuts one short.
class RefresherProvider final : public CredentialProvider {
 public:
  explicit RefresherProvider(std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher)
      : refresher_(std::move(refresher)) {}
  [[nodiscard]] dovek_async::Async<std::expected<AccessCredential, Error>> credential(
      std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override;

 private:
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher_;
};

// Nobody signed in: no credential ("not logged in"), no account. What a server made without a
// provider of its own answers with.
const CredentialProvider& signed_out();

// A renewal through `provider` for with_fresh_token (dovek-auth/fresh_token.h): a credential past
// the refused token, whose token is given when it is `account`'s.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> renewed_token(const CredentialProvider& provider,
                                                                                  std::string refused,
                                                                                  std::string account);

// The credential of a stored login, or why it has none.
[[nodiscard]] std::expected<AccessCredential, Error> credential_of(dovek_auth::token::StoredToken token);

}  // namespace dovek_runtime::credentials

namespace dovek_runtime::auth {

dovek_auth::oauth::OAuthConfig oauth_config(const dovek_config::Config& config);
// The stored login's access token when it belongs to `account`.
[[nodiscard]] std::expected<std::string, Error> token_for_account(dovek_auth::token::StoredToken token,
                                                                  const std::string& account);

}  // namespace dovek_runtime::auth
