#pragma once

// What the interface knows of signing in: a driver that starts a flow and reports its progress,
// the success it ends with, and the request that asks the interface for the dialog from another
// task. It sits at the bottom of the chat so that the events can carry the request and the
// change of account.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/fwd.h"

namespace dovek_chat::app::sign_in {

// Chooses the dialog's title and first line.
enum class AuthPurpose : uint8_t { Welcome = 0, SignInAgain = 1, Reconnect = 2, LogIn = 3, SignedOut = 4, Remote = 5 };

enum class SignInMethod : uint8_t { Browser = 0, DeviceCode = 1 };

// "Continue in browser", "Use a device code".
std::string_view method_label(SignInMethod method);

struct AccountAuthSuccess {
  std::string access_token;
  std::optional<std::string> account_id;
  // What the dialog shows after "Logged in as ".
  std::string account;
  // The signed-in account differs from the one the session was using.
  bool account_changed = false;
};

struct BrowserUrl {
  std::string url;
};
struct DeviceFlowStarted {};
struct DeviceCode {
  std::string url;
  std::string code;
  // The verification address with the code already filled in, when the issuer gives one.
  std::optional<std::string> complete_url;
};
using AccountAuthUpdate = std::variant<BrowserUrl, DeviceFlowStarted, DeviceCode>;

struct UpdateQueue;

// The sending end of a flow's progress; a send after the dialog has gone is dropped.
class UpdateSender {
 public:
  explicit UpdateSender(std::shared_ptr<UpdateQueue> queue) : queue_(std::move(queue)) {}
  bool send(AccountAuthUpdate update) const;

 private:
  std::shared_ptr<UpdateQueue> queue_;
};

using FlowResult = std::expected<AccountAuthSuccess, std::string>;

class AccountAuthDriver {
 public:
  virtual ~AccountAuthDriver() = default;
  virtual SignInMethod preferred_method() const = 0;
  // The flow; dropping it before it ends cancels it.
  [[nodiscard]] virtual dovek_async::Async<FlowResult> start(SignInMethod method, UpdateSender updates) = 0;
  // Removes the local credential.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, std::string>> sign_out() = 0;
  // The signed-in account's label, or none.
  virtual std::optional<std::string> current_account() const = 0;
};

struct ReplySlot;

// The one-shot answer of a dialog request: an optional success. Copies share one slot; once the
// last copy goes without an answer, the asker sees that no dialog ran.
class DialogReply {
 public:
  explicit DialogReply(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  void send(std::optional<AccountAuthSuccess> answer) const;

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// Asks the interface's loop to run the dialog.
struct AccountDialogRequest {
  std::shared_ptr<AccountAuthDriver> driver;
  AuthPurpose purpose = AuthPurpose::Welcome;
  DialogReply reply;
};

// A sign-in for another account than the session's: the interface starts afresh.
struct AccountChanged {
  AccountAuthSuccess success;
};

}  // namespace dovek_chat::app::sign_in
