/*
 * Keeps a copy of the account label and replaces it on refresh; without a driver or a signed-in
 * account the old label stays, and the owner check is not reached.
 */
#include "dovek-chat/app/hosting/chat_account.h"

namespace dovek_chat::app::hosting::chat_account {

ChatAccount::ChatAccount(std::string label, std::shared_ptr<sign_in::AccountAuthDriver> driver)
    : driver_(std::move(driver)), label_(std::move(label)) {}

std::string ChatAccount::label() const { return label_; }

void ChatAccount::refresh() {
  auto account = driver_ ? driver_->current_account() : std::nullopt;
  if (!account) return;
  owner_.check("the chat's account was refreshed off the interface's loop");
  label_ = std::move(*account);
}

}  // namespace dovek_chat::app::hosting::chat_account
