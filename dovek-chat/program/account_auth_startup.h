#pragma once

// Signing in from the chat: the interface's sign-in driver over the account's issuer and token
// storage, and the dialog the chat opens when its account check calls for a sign-in.

#include <memory>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/error.h"
#include "dovek-auth/oauth.h"
#include "dovek-chat/app/account/account_auth/dialog.h"
#include "dovek-chat/app/account/account_auth/driver.h"

namespace dovek_auth::storage {
class TokenStorage;
}
namespace dovek_tui::terminal {
class TuiSession;
}

namespace dovek_chat::program::account_auth_startup {

class ChatAuthDriver final : public app::sign_in::AccountAuthDriver {
 public:
  // Without an opener the device code comes first. `session_account`: the account the chat's
  // session runs for, if any; another one is reported as changed.
  ChatAuthDriver(dovek_auth::oauth::OAuthConfig config, std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
                 dovek_auth::oauth::BrowserOpener opener, dovek_async::Executor blocking,
                 std::optional<std::string> session_account = std::nullopt);

  app::sign_in::SignInMethod preferred_method() const override;
  [[nodiscard]] dovek_async::Async<app::sign_in::FlowResult> start(app::sign_in::SignInMethod method,
                                                                   app::sign_in::UpdateSender updates) override;
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> sign_out() override;
  // The stored login's account id.
  std::optional<std::string> current_account() const override;

 private:
  dovek_auth::oauth::OAuthConfig config_;
  std::shared_ptr<dovek_auth::storage::TokenStorage> storage_;
  dovek_auth::oauth::BrowserOpener opener_;
  dovek_async::Executor blocking_;
  std::optional<std::string> session_account_;
};

// The dialog's purpose for the failed account check: not logged in welcomes, an identity that is
// gone or a permanent refresh failure asks to sign in again, anything else to reconnect.
app::sign_in::AuthPurpose dialog_mode(const dovek_auth::AuthError& error);

// Logs that a login is required and runs the dialog on the terminal's standard input.
[[nodiscard]] dovek_async::Async<app::account::account_auth::DialogResult> run_sign_in_dialog(
    std::shared_ptr<app::sign_in::AccountAuthDriver> driver, dovek_tui::terminal::TuiSession& terminal,
    dovek_auth::AuthError error);
// The same over the given input.
[[nodiscard]] dovek_async::Async<app::account::account_auth::DialogResult> run_sign_in_dialog_on(
    std::shared_ptr<app::sign_in::AccountAuthDriver> driver, dovek_tui::terminal::TuiSession& terminal,
    dovek_auth::AuthError error, app::account::account_auth::TerminalEvents& events);

}  // namespace dovek_chat::program::account_auth_startup
