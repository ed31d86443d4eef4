#pragma once

// Voice calls for the chat's account: the call's token, its start through the voice helper and
// its events turned into the interface's updates.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/voice/voice_start.h"
#include "dovek-tui/voice.h"
#include "env/environment.h"

namespace dovek_config {
struct Config;
}
namespace dovek_auth::refresh {
class AuthRefresher;
}
namespace dovek_chat::app::hosting::chat_account {
class ChatAccount;
}

namespace dovek_chat::app::voice::voice_service {

// Where a call's updates go, in order, from any thread; false once the interface is gone.
using VoiceEvents = std::function<bool(dovek_tui::voice::VoiceUpdate)>;

class VoiceService {
 public:
  // `refresher`: the account's tokens (none: not signed in); `start`: how a call reaches the
  // voice helper.
  VoiceService(std::shared_ptr<const dovek_config::Config> config,
               std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
               std::shared_ptr<const hosting::chat_account::ChatAccount> account, dovek_env::Environment env,
               dovek_chat::app::voice::StartCall start = dovek_chat::app::voice::voice_not_enabled());

  // A running call whose updates go to `events`, or the sentence that says why there is none.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, std::string>> start(
      VoiceEvents events) const;

 private:
  std::shared_ptr<const dovek_config::Config> config_;
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher_;
  std::shared_ptr<const hosting::chat_account::ChatAccount> account_;
  dovek_env::Environment env_;
  dovek_chat::app::voice::StartCall start_;
};

}  // namespace dovek_chat::app::voice::voice_service
