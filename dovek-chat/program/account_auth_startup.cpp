/*
 * Signs a user in through the browser or a device code and hands the chat an account or one
 * displayable sentence. Progress goes out through the update sender while the flow runs, and the
 * outcome comes back once at the end, with the detailed error kept for the log. Sign-in, sign-out
 * and the account lookup work on one shared token storage. The free functions turn a failed
 * account check into a dialog purpose and run the dialog with whatever driver they are given.
 */
#include "dovek-chat/program/account_auth_startup.h"

#include <unistd.h>

#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/browser.h"
#include "dovek-auth/device.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/error.h"
#include "dovek-tui/terminal.h"
#include "log/log.h"
#include "velmora-program/account_auth.h"

namespace dovek_chat::program::account_auth_startup {

namespace auth = dovek_chat::app::account::account_auth;
using dovek_auth::AuthError;
constexpr std::string_view kTarget = "velmora::cmd::chat::account_auth_startup";

ChatAuthDriver::ChatAuthDriver(dovek_auth::oauth::OAuthConfig config,
                               std::shared_ptr<dovek_auth::storage::TokenStorage> storage,
                               dovek_auth::oauth::BrowserOpener opener, dovek_async::Executor blocking,
                               std::optional<std::string> session_account)
    : config_(std::move(config)),
      storage_(std::move(storage)),
      opener_(std::move(opener)),
      blocking_(std::move(blocking)),
      session_account_(std::move(session_account)) {}

dovek_chat::app::sign_in::SignInMethod ChatAuthDriver::preferred_method() const {
  // Only a preference: start() takes the method its caller passes, and a Browser request without
  // an opener still ends in the device code.
  return opener_ ? auth::SignInMethod::Browser : auth::SignInMethod::DeviceCode;
}

// The browser part and the device part run one after the other, not as alternatives: the first may
// set by_device, and the second then runs in the same call. Both leave their outcome in signed_in
// for the shared ending.
dovek_async::Async<dovek_chat::app::sign_in::FlowResult> ChatAuthDriver::start(
    dovek_chat::app::sign_in::SignInMethod method, dovek_chat::app::sign_in::UpdateSender updates) {
  using Out = dovek_chat::app::sign_in::FlowResult;
  // A placeholder, since an expected needs some value; each path below overwrites it before it is
  // read.
  std::expected<dovek_auth::token::StoredToken, AuthError> signed_in = std::unexpected(AuthError::not_logged_in());
  bool by_device = method == auth::SignInMethod::DeviceCode;
  if (!by_device) {
    auto pending = dovek_auth::oauth::PendingBrowserAuthorization::begin(config_);
    if (!pending) {
      signed_in = std::unexpected(pending.error());
    } else {
      // Sent before the opener is tried, so the address is out while the launcher is still
      // running.
      updates.send(dovek_chat::app::sign_in::BrowserUrl{pending->authorization_url()});
      // Preset to a Browser error, so that a null opener takes the same fallback as a launcher
      // that failed.
      std::expected<void, AuthError> opened = std::unexpected(AuthError::browser("no browser can be opened here"));
      // The opener waits for the desktop's launcher to exit: on the pool, so that the dialog
      // keeps drawing and reading keys meanwhile.
      if (opener_) {
        // The lambda refers to pending in this coroutine, so the job must have finished before
        // exchange_code takes pending over; the co_await gives that order.
        auto opening = dovek_async::run_blocking(blocking_, [&] { return pending->open_browser(opener_); });
        opened = co_await std::move(opening);
      }
      if (opened) {
        auto op = exchange_code(std::move(*pending), storage_, /*console=*/false, blocking_);
        signed_in = co_await std::move(op);
      } else if (opened.error().kind() == AuthError::Kind::Browser) {
        // No browser here: the device code signs in instead, as the dialog then shows.
        dovek_log::warn(kTarget, "account oauth: browser open failed; using device login",
                        {{"error", opened.error().to_string()}});
        // Only an error of kind Browser leads here. Other opening failures are final and skip the
        // device code.
        by_device = true;
      } else {
        signed_in = std::unexpected(opened.error());
      }
    }
  }
  if (by_device) {
    // Sent before a code is requested, so that the dialog can change while that request runs.
    updates.send(dovek_chat::app::sign_in::DeviceFlowStarted{});
    auto begun = dovek_auth::device::PendingDeviceAuthorization::begin(config_, blocking_);
    auto pending = co_await std::move(begun);
    if (!pending) {
      signed_in = std::unexpected(pending.error());
    } else {
      // A reference into pending: the update must be built before wait_for_token consumes pending.
      const auto& shown = pending->instructions();
      updates.send(dovek_chat::app::sign_in::DeviceCode{shown.verification_uri, shown.user_code,
                                                        shown.verification_uri_complete});
      auto op = std::move(*pending).wait_for_token(storage_, /*console=*/false, blocking_);
      signed_in = co_await std::move(op);
    }
  }
  // The log gets the error's own text, the caller the sentence from failure_text.
  if (!signed_in) {
    dovek_log::emit(dovek_log::Level::Error, kTarget, "account oauth login failed",
                    {{"error", signed_in.error().to_string()}});
    co_return Out(std::unexpected(velmora_program::account_auth::failure_text(signed_in.error())));
  }
  const std::string label = signed_in->email.value_or("Velmora account");
  // A login can succeed and still name no account. The flow has already stored it by now, which is
  // why this failure, unlike the one above, goes back to storage_.
  auto credential = dovek_runtime::credentials::credential_of(*signed_in);
  if (!credential) {
    (void)storage_->delete_if_unchanged(*signed_in);
    dovek_log::emit(dovek_log::Level::Error, kTarget, "account oauth login returned no stable identity");
    co_return Out(std::unexpected(velmora_program::account_auth::failure_text(AuthError::stable_identity_missing())));
  }
  // Without a session account nothing counts as changed; a session for "a" and a login for "b"
  // gives true. Must come before credential->account is moved out below.
  const bool changed = session_account_ && *session_account_ != credential->account;
  co_return Out(dovek_chat::app::sign_in::AccountAuthSuccess{.access_token = std::move(credential->token),
                                                             .account_id = std::move(credential->account),
                                                             .account = label,
                                                             .account_changed = changed});
}

dovek_async::Async<std::expected<void, std::string>> ChatAuthDriver::sign_out() {
  if (auto r = storage_->remove(); !r) {
    dovek_log::emit(dovek_log::Level::Error, kTarget, "account oauth logout failed",
                    {{"error", r.error().to_string()}});
    co_return std::unexpected(
        std::string("Could not remove the local credential. See the newest log in ~/.velmora/logs/."));
  }
  co_return std::expected<void, std::string>{};
}

// A storage that cannot be read and one without a login both give nullopt, so callers cannot tell
// them apart here.
std::optional<std::string> ChatAuthDriver::current_account() const {
  auto stored = storage_->load();
  if (!stored || !*stored) return std::nullopt;
  return (*stored)->account_id();
}

dovek_chat::app::sign_in::AuthPurpose dialog_mode(const AuthError& error) {
  switch (error.kind()) {
    case AuthError::Kind::NotLoggedIn:
      return auth::AuthPurpose::Welcome;
    case AuthError::Kind::StableIdentityMissing:
      return auth::AuthPurpose::SignInAgain;
    case AuthError::Kind::RefreshFailed:
      // The kind alone does not decide: a refused grant is permanent and needs a new sign-in,
      // being offline is not and asks to reconnect.
      return error.permanent() ? auth::AuthPurpose::SignInAgain : auth::AuthPurpose::Reconnect;
    default:
      return auth::AuthPurpose::Reconnect;
  }
}

// The error is taken by value, but terminal and events are references that the caller must keep
// alive until the dialog has ended.
dovek_async::Async<dovek_chat::app::account::account_auth::DialogResult> run_sign_in_dialog_on(
    std::shared_ptr<dovek_chat::app::sign_in::AccountAuthDriver> driver, dovek_tui::terminal::TuiSession& terminal,
    AuthError error, dovek_chat::app::account::account_auth::TerminalEvents& events) {
  const dovek_chat::app::sign_in::AuthPurpose mode = dialog_mode(error);
  dovek_log::warn(kTarget, "account authentication requires login", {{"error", error.to_string()}});
  auto op = dovek_chat::app::account::account_auth::run_dialog(std::move(driver), mode, terminal.terminal(), events);
  co_return co_await std::move(op);
}

dovek_async::Async<dovek_chat::app::account::account_auth::DialogResult> run_sign_in_dialog(
    std::shared_ptr<dovek_chat::app::sign_in::AccountAuthDriver> driver, dovek_tui::terminal::TuiSession& terminal,
    AuthError error) {
  auto ex = co_await dovek_async::current_executor();
  auto events = std::make_unique<dovek_chat::app::account::account_auth::FdTerminalEvents>(ex, STDIN_FILENO);
  auto op = run_sign_in_dialog_on(std::move(driver), terminal, std::move(error), *events);
  auto outcome = co_await std::move(op);
  // The dialog used the reader by reference, so it had to live until here. It is gone before the
  // caller continues.
  events.reset();
  co_return outcome;
}

}  // namespace dovek_chat::program::account_auth_startup
