/*
 * credential() awaits the refresher and hands back its result unless a dialog may follow; the
 * dialog's answer is then checked and turned into a credential or an auth error. needs_sign_in
 * sorts the refresher's errors, which decides both whether to ask and which purpose the dialog is
 * given. UiLink joins the two sides: the interface swaps a whole snapshot in or out, and a call
 * works on its own copy, so a detach midway does not take the sender or driver from it.
 */
#include "dovek-chat/program/terminal_credentials.h"

#include "async/awaitable.h"
#include "dovek-auth/error.h"
#include "dovek-auth/refresh.h"
#include "dovek-chat/app/account/account_auth/dialog.h"
#include "dovek-runtime/error.h"
#include "text/utf8.h"

namespace dovek_chat::program::terminal_credentials {

namespace auth = dovek_chat::app::account::account_auth;
using dovek_auth::error::AuthError;
using dovek_runtime::credentials::AccessCredential;

void UiLink::attach(app::event::AppEventSender events,
                    std::shared_ptr<dovek_chat::app::sign_in::AccountAuthDriver> driver) {
  attached_.store(std::make_shared<const Attached>(Attached{std::move(events), std::move(driver)}));
}

void UiLink::detach() { attached_.store(nullptr); }

// The loaded pointer keeps the snapshot alive while it is copied, so events and driver come from
// the same attach.
std::optional<UiLink::Attached> UiLink::get() const {
  auto attached = attached_.load();
  if (!attached) return std::nullopt;
  return *attached;
}

bool needs_sign_in(const dovek_runtime::Error& error) {
  const AuthError* a = error.as_auth();
  if (!a) return false;
  switch (a->kind()) {
    case AuthError::Kind::NotLoggedIn:
    case AuthError::Kind::StableIdentityMissing:
      return true;
    // A refresh failure counts only when it is permanent; a passing one, such as an issuer that
    // cannot be reached, may succeed later with the same login.
    case AuthError::Kind::RefreshFailed:
      return a->permanent();
    default:
      return false;
  }
}

// The copy into inner_ has to happen before the move into refresher_. Members are initialised in
// declaration order, so swapping the two in the class would leave inner_ null.
TerminalCredentials::TerminalCredentials(std::shared_ptr<const dovek_auth::refresh::AuthRefresher> inner,
                                         std::shared_ptr<UiLink> ui_link)
    : inner_(inner), refresher_(std::move(inner)), ui_link_(std::move(ui_link)) {}

dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> TerminalCredentials::credential(
    std::optional<std::string> stale) const {
  using Out = std::expected<AccessCredential, dovek_runtime::Error>;
  const bool had_stale = stale.has_value();
  auto asking = refresher_.credential(std::move(stale));
  auto got = co_await std::move(asking);
  if (got) co_return got;
  const bool sign_in = needs_sign_in(got.error());
  // Read only after the refresher has answered, so an interface attached or detached during that
  // wait is taken into account. A null link is allowed and means no dialog.
  auto attached = ui_link_ ? ui_link_->get() : std::nullopt;
  if (!attached) co_return got;
  // Without a stale token, a passing failure goes back to the caller as it is. With one, the
  // dialog opens even then, as Reconnect; an error that needs a sign-in gives SignInAgain in both
  // cases.
  if (!had_stale && !sign_in) co_return got;
  auto dialog = dovek_chat::app::account::account_auth::request_sign_in(
      attached->events, attached->driver, sign_in ? auth::AuthPurpose::SignInAgain : auth::AuthPurpose::Reconnect);
  auto answer = co_await std::move(dialog);
  // Another alternative in the variant and an empty outcome both end as cancelled, which replaces
  // the refresher's own error.
  auto* outcome = std::get_if<std::optional<dovek_chat::app::sign_in::AccountAuthSuccess>>(&answer);
  if (!outcome || !*outcome) co_return Out(std::unexpected(dovek_runtime::Error::auth(AuthError::cancelled())));
  dovek_chat::app::sign_in::AccountAuthSuccess& success = **outcome;
  // Tested before the token is looked at: a session must not go on under a different account, so
  // the interface is told and the call fails even if the token is usable.
  if (success.account_changed) {
    (void)attached->events.send(dovek_chat::app::sign_in::AccountChanged{success});
    co_return Out(std::unexpected(dovek_runtime::Error::auth(AuthError::account_changed())));
  }
  // Trimming serves the test only; the credential carries the strings untrimmed. A token of three
  // spaces is reported as a missing identity, just like an absent account id.
  if (!success.account_id || dovek_text::trim_white_space(success.access_token).empty() ||
      dovek_text::trim_white_space(*success.account_id).empty())
    co_return Out(std::unexpected(dovek_runtime::Error::auth(AuthError::stable_identity_missing())));
  co_return AccessCredential{
      .token = std::move(success.access_token), .account = std::move(*success.account_id), .expires_at = std::nullopt};
}

dovek_async::Async<std::expected<void, dovek_runtime::Error>> TerminalCredentials::drain() const {
  auto op = refresher_.drain();
  co_return co_await std::move(op);
}

std::optional<std::string> TerminalCredentials::signed_in_account() const {
  auto id = inner_->stored_account_id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace dovek_chat::program::terminal_credentials
