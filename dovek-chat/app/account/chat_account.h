#pragma once

// The account the chat's calls to the maker's services go out as: the signed-in one, read again
// after each sign-in.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dovek-chat/app/account/account_auth/driver.h"

namespace dovek_chat::app::account::chat_account {

class ChatAccount {
 public:
  // `label`: the account at the start; `driver`: where a sign-in is read from (none: it stays).
  ChatAccount(std::string label, std::shared_ptr<account_auth::AccountAuthDriver> driver);
  std::string label() const;
  // The driver's signed-in account, when there is one, becomes the label.
  void refresh();

 private:
  std::shared_ptr<account_auth::AccountAuthDriver> driver_;
  mutable std::mutex mu_;
  std::string label_;  // guarded by mu_
};

}  // namespace dovek_chat::app::account::chat_account
