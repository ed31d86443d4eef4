#pragma once

// The credentials of sessions that run in this terminal: the account's refresher first, and,
// when a new sign-in can cure its failure and the interface is attached, the interface's sign-in
// dialog, whose token the call then goes on with.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "dovek-chat/app/account/account_auth/driver.h"
#include "dovek-chat/app/event.h"
#include "dovek-runtime/credentials.h"

namespace dovek_auth::refresh {
class AuthRefresher;
}

namespace dovek_chat::program::terminal_credentials {

// The running interface, once attached: where sign-in requests go, and the driver they carry.
// Attached by the interface; read by whatever asks a session's credential, on any loop.
class UiLink {
 public:
  void attach(app::event::AppEventSender events, std::shared_ptr<app::sign_in::AccountAuthDriver> driver);
  void detach();

  struct Attached {
    app::event::AppEventSender events;
    std::shared_ptr<app::sign_in::AccountAuthDriver> driver;
  };
  std::optional<Attached> get() const;

 private:
  // Published whole: a reader keeps the link it loaded.
  std::atomic<std::shared_ptr<const Attached>> attached_;
};

// Whether a new sign-in can cure the refresher's failure.
bool needs_sign_in(const dovek_runtime::Error& error);

class TerminalCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  TerminalCredentials(std::shared_ptr<const dovek_auth::refresh::AuthRefresher> inner, std::shared_ptr<UiLink> ui_link);

  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string> stale) const override;
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override;
  std::optional<std::string> signed_in_account() const override;

 private:
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> inner_;
  dovek_runtime::credentials::RefresherProvider refresher_;
  std::shared_ptr<UiLink> ui_link_;
};

}  // namespace dovek_chat::program::terminal_credentials
