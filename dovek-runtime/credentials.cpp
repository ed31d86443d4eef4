/*
 * Turns stored logins into credentials tied to an account, and wraps failures of the auth library
 * in the runtime's Error. RefresherProvider gets a login from the refresher and passes it through
 * credential_of, which refuses one without a token or an account. renewed_token asks a provider
 * for a replacement of a refused token and hands it out only for the same account. A second
 * provider stands for nobody being signed in.
 */
#include "dovek-runtime/credentials.h"

#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "text/text.h"

namespace dovek_runtime::credentials {

using dovek_auth::AuthError;

namespace {

// Also the answer to a blank token, so callers cannot tell from the error which of the two texts
// was missing.
Error no_identity() { return Error::auth(AuthError::stable_identity_missing()); }

}  // namespace

std::expected<AccessCredential, Error> AccessCredential::create(std::string token, std::string account) {
  if (dovek_text::is_blank(token) || dovek_text::is_blank(account)) return std::unexpected(no_identity());
  // Both texts are kept as given: " tok " passes the blank check and keeps its spaces. No expiry
  // is known for a credential made this way.
  return AccessCredential{std::move(token), std::move(account), std::nullopt};
}

std::expected<std::string, Error> AccessCredential::for_account(std::string_view expected) && {
  // Compared before the token is moved out, so a mismatch yields the error and no token.
  if (account != expected) return std::unexpected(Error::auth(AuthError::account_changed()));
  return std::move(token);
}

std::expected<AccessCredential, Error> credential_of(dovek_auth::token::StoredToken token) {
  auto account = token.account_id();
  if (!account || dovek_text::is_blank(token.access_token) || dovek_text::is_blank(*account))
    return std::unexpected(no_identity());
  return AccessCredential{std::move(token.access_token), std::move(*account), token.expires_at};
}

dovek_async::Async<std::expected<AccessCredential, Error>> RefresherProvider::credential(
    std::optional<std::string> stale) const {
  // The copy lives in the coroutine's frame and keeps the refresher alive across the awaits, even
  // if the provider goes away meanwhile.
  auto refresher = refresher_;
  // Two statements, not one conditional: GCC 12 destroys a co_await result of ?: twice.
  dovek_auth::refresh::Outcome outcome = std::unexpected(AuthError::not_logged_in());
  // Both branches assign `outcome`, so its first value never reaches the caller. A refused token
  // forces a refresh even if it has not expired; otherwise the refresher decides whether one is
  // due.
  if (stale) {
    outcome = co_await refresher->force_refresh_durable(std::move(*stale));
  } else {
    outcome = co_await refresher->refresh_if_needed_durable();
  }
  if (!outcome) co_return std::unexpected(Error::auth(std::move(outcome.error())));
  co_return credential_of(std::move(*outcome));
}

dovek_async::Async<std::expected<void, Error>> RefresherProvider::drain() const {
  auto refresher = refresher_;
  auto r = co_await refresher->drain();
  if (!r) co_return std::unexpected(Error::auth(std::move(r.error())));
  co_return std::expected<void, Error>{};
}

namespace {

// Keeps no state and starts no refresh, so drain() has nothing to wait for and succeeds at once.
class SignedOut final : public CredentialProvider {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<AccessCredential, Error>> credential(
      std::optional<std::string>) const override {
    co_return std::unexpected(Error::auth(AuthError::not_logged_in()));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> drain() const override {
    co_return std::expected<void, Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return std::nullopt; }
};

}  // namespace

const CredentialProvider& signed_out() {
  // One instance for all callers, built on first use; the reference stays valid until the program
  // ends.
  static const SignedOut provider;
  return provider;
}

// `provider` is held by reference across the await and must outlive it; the two strings are taken
// by value and live in the frame.
dovek_async::Async<std::expected<std::string, Error>> renewed_token(const CredentialProvider& provider,
                                                                    std::string refused, std::string account) {
  auto asking = provider.credential(std::move(refused));
  auto fresh = co_await std::move(asking);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // A login replaced by another user's in the meantime ends here as a changed account, not as a
  // token.
  co_return std::move(*fresh).for_account(account);
}

std::optional<std::string> RefresherProvider::signed_in_account() const {
  auto id = refresher_->stored_account_id();
  // Whatever the reason for having no id, the caller just sees nobody signed in.
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace dovek_runtime::credentials

namespace dovek_runtime::auth {

dovek_auth::oauth::OAuthConfig oauth_config(const dovek_config::Config& config) {
  return dovek_auth::oauth::OAuthConfig::for_main_account(config.development.auth_issuer,
                                                          config.development.auth_audience);
}

std::expected<std::string, Error> token_for_account(dovek_auth::token::StoredToken token, const std::string& account) {
  auto r = std::move(token).access_token_for_account(account);
  if (!r) return std::unexpected(Error::auth(std::move(r.error())));
  return std::move(*r);
}

}  // namespace dovek_runtime::auth
