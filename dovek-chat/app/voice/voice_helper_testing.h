#pragma once

// The voice helper's end of the chat's calls, for tests: it starts calls (or refuses them), logs
// the commands each call gets and sends the last call's events; and a voice service for a
// signed-in account that starts its calls there.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "config/config.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-chat/app/account/chat_account.h"
#include "dovek-chat/app/voice/voice_service.h"
#include "dovek-chat/app/voice/voice_start.h"
#include "dovek-voice/call.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::voice::testing_voice {

class FakeVoiceHelper {
 public:
  using Failure = dovek_chat::app::voice::VoiceStartFailure;

  // Why the next calls cannot start; none: they start.
  std::optional<Failure> refusal;
  // Events the next started call sends before its start has returned, as a call does whose
  // first messages came with the service's answer to the upgrade.
  std::vector<dovek_voice::call::VoiceEvent> early;

  dovek_chat::app::voice::StartCall starter() {
    return [this](dovek_chat::app::voice::VoiceSettings, dovek_chat::app::voice::CallEvents events)
               -> dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, Failure>> {
      take();
      log_.push_back("start");
      if (refusal) co_return std::unexpected(*refusal);
      auto [call, inbox] = dovek_voice::call::open();
      for (auto& event : std::exchange(early, {})) (void)events(std::move(event));
      calls_.push_back({std::move(inbox), std::move(events)});
      co_return std::move(call);
    };
  }
  // "start" for each start, then what each call was told in order: mute, unmute, interrupt,
  // "finish ID" and stop (once; a dropped handle is a stop too).
  const std::vector<std::string>& log() {
    take();
    return log_;
  }
  // What finish_task was given, in order: the task id and the outcome.
  const std::vector<std::pair<std::string, dovek_voice::outcome::TaskOutcome>>& finished() {
    take();
    return finished_;
  }
  // An event of the last started call, as the helper sends it.
  void send(dovek_voice::call::VoiceEvent event) { (void)calls_.back().events(std::move(event)); }

 private:
  struct Call {
    dovek_voice::call::CallInbox inbox;
    dovek_chat::app::voice::CallEvents events;
    bool stopped = false;
  };
  void take() {
    namespace c = dovek_voice::call;
    for (auto& call : calls_) {
      while (auto command = call.inbox.next()) {
        if (auto* m = std::get_if<c::Mute>(&*command)) log_.push_back(m->muted ? "mute" : "unmute");
        if (std::holds_alternative<c::Interrupt>(*command)) log_.push_back("interrupt");
        if (auto* f = std::get_if<c::FinishTask>(&*command)) {
          log_.push_back("finish " + f->task_id);
          finished_.emplace_back(f->task_id, f->outcome);
        }
      }
      if (!call.stopped && call.inbox.take_stop()) {
        call.stopped = true;
        log_.push_back("stop");
      }
    }
  }
  std::vector<Call> calls_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, dovek_voice::outcome::TaskOutcome>> finished_;
};

// A voice service for a signed-in account whose calls go to `helper`.
struct SignedInVoice {
  SignedInVoice(FakeVoiceHelper& helper, dovek_async::Executor blocking) {
    auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir.path()));
    auto login = issuer.fresh_login("access-1", "refresh-1");
    EXPECT_TRUE(storage->save(login));
    refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
        *dovek_auth::refresh::AuthRefresher::create(issuer.config(), storage, std::move(blocking)));
    account = std::make_shared<const account::chat_account::ChatAccount>(*login.account_id(), nullptr);
    service = std::make_shared<const voice_service::VoiceService>(std::make_shared<const dovek_config::Config>(),
                                                                  refresher, account, env, helper.starter());
  }
  dovek_testing::TempDir dir;
  dovek_auth::testing_fakes::FakeIssuer issuer;
  dovek_env::Environment env{{{"VELMORA_TEST_VOICE_HELPER", "/no/such/helper"}}, std::nullopt};
  std::shared_ptr<const dovek_auth::refresh::AuthRefresher> refresher;
  std::shared_ptr<const account::chat_account::ChatAccount> account;
  std::shared_ptr<const voice_service::VoiceService> service;
};

}  // namespace dovek_chat::app::voice::testing_voice
