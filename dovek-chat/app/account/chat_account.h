#pragma once

// The chat's account under the name the account room uses: it lives below the rooms that read
// it, in hosting/.

#include "dovek-chat/app/hosting/chat_account.h"

namespace dovek_chat::app::account::chat_account {

using hosting::chat_account::ChatAccount;

}  // namespace dovek_chat::app::account::chat_account
