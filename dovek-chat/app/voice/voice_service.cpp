/*
 * Starts voice calls for one account, lending its stored config, tokens, environment and starter
 * to start_voice at each start. The call's events run back through update_of to the caller's sink,
 * and the sink's answer tells the sending side whether to go on.
 */
#include "dovek-chat/app/voice/voice_service.h"

#include "async/awaitable.h"
#include "dovek-auth/refresh.h"
#include "dovek-chat/app/hosting/chat_account.h"
#include "dovek-chat/app/voice/voice.h"

namespace dovek_chat::app::voice::voice_service {

namespace cd = dovek_chat::app::voice;

VoiceService::VoiceService(std::shared_ptr<const dovek_config::Config> config,
                           std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher,
                           std::shared_ptr<const hosting::chat_account::ChatAccount> account,
                           dovek_env::Environment env, cd::StartCall start)
    : config_(std::move(config)),
      refresher_(std::move(refresher)),
      account_(std::move(account)),
      env_(std::move(env)),
      start_(std::move(start)) {}

dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, std::string>> VoiceService::start(
    VoiceEvents events) const {
  using Out = std::expected<dovek_voice::call::VoiceCall, std::string>;
  // Both are dereferenced below, so lacking either counts as not signed in.
  if (!refresher_ || !account_) co_return Out(std::unexpected(cd::voice_failure_text(cd::VoiceStartFailure::SignIn)));
  cd::CallEvents updates = [events = std::move(events)](dovek_voice::call::VoiceEvent event) {
    // Without a sink each event counts as taken, because false would end the forwarding.
    return !events || events(dovek_chat::app::voice::update_of(std::move(event)));
  };
  // The config and environment go in by reference, so this service must outlive the operation.
  auto op = cd::start_voice(account_->label(), refresher_, *config_, env_, start_, std::move(updates));
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::voice::voice_service
