#pragma once

// The account the chat's calls to the maker's services go out as: the signed-in one, read again
// after each sign-in. Read and refreshed by the interface's tasks, on its loop.

#include <memory>
#include <optional>
#include <string>

#include "dovek-chat/app/sign_in.h"
#include "dovek-chat/session/owner.h"

namespace dovek_chat::app::hosting::chat_account {

class ChatAccount {
 public:
  // `label`: the account at the start; `driver`: where a sign-in is read from (none: it stays).
  ChatAccount(std::string label, std::shared_ptr<sign_in::AccountAuthDriver> driver);
  std::string label() const;
  // The driver's signed-in account, when there is one, becomes the label.
  void refresh();

 private:
  std::shared_ptr<sign_in::AccountAuthDriver> driver_;
  session::LoopOwner owner_;
  std::string label_;
};

}  // namespace dovek_chat::app::hosting::chat_account
