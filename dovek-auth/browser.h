#pragma once

// Browser sign-in: authorization code with PKCE and a loopback redirect.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/server.h"
#include "dovek-auth/storage.h"
#include "env/environment.h"

namespace dovek_auth::oauth {

// Hands a URL to the desktop's browser; the error text when it cannot.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
// `xdg-open` with its output silenced, given the desktop session's variables of `env`.
BrowserOpener system_browser_opener(const dovek_env::Environment& env);

enum class LoginReporting { Console, ConsoleRequireBrowser, Quiet, QuietRequireBrowser };

class PendingBrowserAuthorization {
 public:
  [[nodiscard]] static std::expected<PendingBrowserAuthorization, AuthError> begin(OAuthConfig config);
  // The same over a bound server (tests).
  [[nodiscard]] static std::expected<PendingBrowserAuthorization, AuthError> begin_with(OAuthConfig config,
                                                                                        server::CallbackServer server);

  const OAuthConfig& config() const { return config_; }
  const std::string& redirect_uri() const { return redirect_uri_; }
  const std::string& authorization_url() const { return authorization_url_; }
  const std::string& state() const { return state_; }

  [[nodiscard]] std::expected<void, AuthError> open_browser(const BrowserOpener& opener) const;

  // Waits for the callback on a thread of its own, exchanges the code, completes the identity and
  // saves the login. Aborting or abandoning the operation ends the wait and frees the port within
  // 250 milliseconds.
  friend dovek_async::Async<std::expected<token::StoredToken, AuthError>> exchange_code(
      PendingBrowserAuthorization pending, std::shared_ptr<storage::TokenStorage> storage, bool console,
      dovek_async::Executor blocking);

 private:
  PendingBrowserAuthorization(OAuthConfig config, server::CallbackServer server)
      : config_(std::move(config)), server_(std::move(server)) {}
  OAuthConfig config_;
  std::string redirect_uri_;
  pkce::Pkce pkce_;
  std::string state_;
  std::string authorization_url_;
  server::CallbackServer server_;
};

[[nodiscard]] dovek_async::Async<std::expected<token::StoredToken, AuthError>> exchange_code(
    PendingBrowserAuthorization pending, std::shared_ptr<storage::TokenStorage> storage, bool console,
    dovek_async::Executor blocking);

[[nodiscard]] dovek_async::Async<std::expected<token::StoredToken, AuthError>> start_browser_login(
    OAuthConfig config, LoginReporting reporting, std::shared_ptr<storage::TokenStorage> storage,
    dovek_async::Executor blocking, BrowserOpener opener);

void report_opened_login_url(const std::string& url, LoginReporting reporting);
[[nodiscard]] std::expected<void, AuthError> report_login_url_open_failure(const std::string& url,
                                                                           LoginReporting reporting,
                                                                           const std::string& error);

}  // namespace dovek_auth::oauth
