/*
 * Runs start_voice on a login stored in a temporary directory and issued by a fake issuer, so a
 * forced refresh can be counted. Most starts go through a scripted starter that records the
 * settings of each attempt and answers from a list; one test uses the real starter against a fake
 * voice service and a fake helper. The forwarder tests fill a queue by hand and run forward_events
 * on it to its end. The last test reads the same stored login through the session's account
 * functions.
 */
#include "dovek-chat/app/voice/voice_start.h"

#include "velmora-program/service_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "async/channel.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-auth/fake_issuer_testing.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "env/environment.h"
#include "testing/block_on.h"
#include "testing/fake_voice_service.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_chat::app::voice {
namespace {

using Failure = VoiceStartFailure;
using Started = std::expected<bool, std::string>;  // true: the handle of the running call

// The handle stays in this coroutine and goes away with it, so the tests learn only that there was
// one; an error sentence passes through unchanged.
dovek_async::Async<Started> started(dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, std::string>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return true;
}

// Members are destroyed in reverse order, so the refresher goes before the storage, runtime and
// issuer it was built from. Each test gets a new fixture, and its refresh count starts at zero.
class VoiceStartTest : public ::testing::Test {
 protected:
  VoiceStartTest() {
    storage_ = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir_.path()));
    auto t = issuer_.fresh_login("access-old", "refresh-old");
    // A fatal ASSERT contains a return that a constructor cannot have, so a failed save is only
    // recorded here.
    EXPECT_TRUE(storage_->save(t));
    account_ = *t.account_id();
    refresher_ = std::make_shared<dovek_auth::refresh::AuthRefresher>(
        *dovek_auth::refresh::AuthRefresher::create(issuer_.config(), storage_, rt_.blocking_executor()));
  }

  // Starts with calls that fail with `answers` in turn, then succeed; the tokens each call got.
  std::pair<Started, std::vector<VoiceSettings>> start(std::vector<Failure> answers, const std::string& account,
                                                       StartCall starter = nullptr) {
    // The starter is copied when it is handed on, and the shared pointer lets every copy write to
    // the one list read at the end. A starter given by the caller does not write here, so the list
    // then stays empty.
    auto seen = std::make_shared<std::vector<VoiceSettings>>();
    if (!starter) {
      // The coroutine body uses the captures inside the lambda object, not copies in its own
      // frame, so the function holding the lambda must outlive the call.
      starter = [seen, answers, i = size_t{0}](
                    VoiceSettings s,
                    CallEvents) mutable -> dovek_async::Async<std::expected<dovek_voice::call::VoiceCall, Failure>> {
        // Recorded before the answer is chosen, so a refused attempt counts too.
        seen->push_back(s);
        // With one answer, the first attempt returns answers[0] and moves i to 1; the second finds
        // i equal to the size and falls through to success.
        if (i < answers.size()) co_return std::unexpected(answers[i++]);
        co_return dovek_voice::call::open().first;
      };
    }
    // The path need not exist, because the scripted starter runs no program; it only has to come
    // out unchanged in the settings.
    dovek_env::Environment env({{"VELMORA_TEST_VOICE_HELPER", "/no/such/helper"}}, std::nullopt);
    // start_voice takes the config and environment by reference, so waiting here keeps both alive
    // until it is done. The empty event sink is fine for the scripted starter, which ignores it.
    auto r =
        dovek_async::spawn(rt_.executor(), started(start_voice(account, refresher_, config_, env, starter, nullptr)))
            .wait();
    return {r, *seen};
  }

  dovek_testing::TempDir dir_;
  dovek_auth::testing_fakes::FakeIssuer issuer_;
  dovek_async::Runtime rt_{2, 2};
  std::shared_ptr<dovek_auth::storage::file::FileStorage> storage_;
  std::shared_ptr<dovek_auth::refresh::AuthRefresher> refresher_;
  dovek_config::Config config_;
  std::string account_;
};

TEST_F(VoiceStartTest, ARefusedTokenIsRefreshedOnceAndTriedAgain) {
  auto [ok, calls] = start({Failure::SignIn}, account_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(*ok);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].access_token, "access-old");
  // Only the difference is checked, since the text of the new token is the issuer's choice.
  EXPECT_NE(calls[1].access_token, "access-old");
  EXPECT_EQ(calls[0].helper, "/no/such/helper");
  EXPECT_EQ(calls[0].voice, "felt");
  EXPECT_EQ(calls[0].base_url, config_.development.voice_api_url);
  EXPECT_EQ(issuer_.refresh_count(), 1);

  // The allowance is per start: this one refreshes again, taking the count from 1 to 2. The second
  // refusal ends it, with two attempts and no third.
  auto [twice, again] = start({Failure::SignIn, Failure::SignIn}, account_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "Voice needs you to sign in: run /login, then /voice again.");
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(issuer_.refresh_count(), 2);
}

TEST_F(VoiceStartTest, EveryOtherFailureHasItsSentenceWithoutARefresh) {
  const struct {
    Failure kind;
    const char* text;
  } rows[] = {
      {Failure::NewSignIn, "Voice needs a new sign-in: run /logout, then /login, then /voice again."},
      {Failure::NotInPlan, "Voice is not included in your organization's plan."},
      {Failure::TooMany, "You already have the most voice sessions open that you can. End one and try again."},
      {Failure::Refused, "Voice is unavailable right now. Try again in a moment."},
      {Failure::Failed, "Voice is unavailable right now. Try again in a moment."},
      {Failure::NotInstalled, "Voice is not installed with this copy of velmora."},
  };
  // Each script holds one answer, so a wrong second attempt would find it used up and succeed,
  // failing the first assertion as well as the count of calls.
  for (const auto& r : rows) {
    auto [result, calls] = start({r.kind}, account_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.text);
    EXPECT_EQ(calls.size(), 1u);
  }
  EXPECT_EQ(issuer_.refresh_count(), 0);

  // A login of another account never reaches the service.
  auto [other, none] = start({}, "someone-else");
  // An empty script would let the call succeed, so this failure must come from before the starter.
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Voice needs you to sign in: run /login, then /voice again.");
  EXPECT_TRUE(none.empty());

  auto [off, unused] = start({}, account_, voice_not_enabled());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Voice is not installed with this copy of velmora.");
}

// The real starter: the service refuses the token once, the call starts with a fresh one, and
// its events reach the chat until it has ended.
TEST_F(VoiceStartTest, RealCallsRetryARefusedTokenAndHandOnTheirEvents) {
  dovek_testing::FakeVoiceService service;
  // Only the first request is refused; the retry is the one that reaches the connection handler
  // below.
  service.answer_next({.status = 401});
  service.on_connection([](dovek_testing::FakeVoiceService::Conn& c) {
    c.send_text(R"({"type":"transcript.user.done","text":"hello"})");
    (void)c.next();
  });
  // Set before the start, because the service address in the settings is read from the config.
  config_.development.voice_api_url = service.base_url();
  dovek_env::Environment env({{"VELMORA_TEST_VOICE_HELPER", FAKE_VOICE_HELPER}}, std::nullopt);
  std::mutex mu;
  std::vector<std::string> seen;
  // The sink may run on another thread, hence the lock. It refers to locals of this test, which
  // therefore waits for the end event before it returns. Kinds other than these two are accepted
  // but not recorded, so they cannot disturb the comparison.
  CallEvents sink = [&](dovek_voice::call::VoiceEvent e) {
    std::lock_guard lock(mu);
    if (auto* u = std::get_if<dovek_voice::call::UserTranscript>(&e)) seen.push_back("user " + u->text);
    if (std::holds_alternative<dovek_voice::call::Ended>(e)) seen.push_back("ended");
    return true;
  };
  auto call = dovek_testing::block_on_value(
      rt_.executor(), start_voice(account_, refresher_, config_, env, voice_calls(env, rt_.blocking_executor()), sink));
  ASSERT_TRUE(call) << call.error();
  // Gives a condition to poll. The count is copied because the parameter is gone by the time the
  // condition runs, and the lock is taken anew for each check so that the sink can add events in
  // between.
  auto saw = [&](size_t n) {
    return [&, n] {
      std::lock_guard lock(mu);
      return seen.size() >= n;
    };
  };
  // The transcript has to arrive before the stop; otherwise the call could end without it.
  ASSERT_TRUE(dovek_testing::wait_until(saw(1), std::chrono::seconds(20)));
  call->stop();
  ASSERT_TRUE(dovek_testing::wait_until(saw(2), std::chrono::seconds(20)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"user hello", "ended"}));
  }
  service.wait_idle();
  const auto heads = service.requests();
  ASSERT_EQ(heads.size(), 2u);
  // The first request carried the stored token; the second must not contain it anywhere.
  EXPECT_NE(heads[0].find("Authorization: Bearer access-old\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].find("access-old"), std::string::npos);
  EXPECT_EQ(issuer_.refresh_count(), 1);
}

// The events go on in order until the call's queue has ended, or until the interface refuses one.
TEST(VoiceEventForwarder, DeliversInOrderUntilTheEndOrARefusal) {
  dovek_async::Runtime rt(1, 1);
  for (const bool refuse_first : {false, true}) {
    // Room for 8 means both sends below succeed at once, before any receiver runs.
    auto events = std::make_shared<dovek_async::Queue<dovek_voice::call::VoiceEvent>>(rt.executor(), 8);
    dovek_voice::call::VoiceEvent ready = dovek_voice::call::Ready{};
    ASSERT_EQ(events->try_send(ready), dovek_async::TrySend::Sent);
    dovek_voice::call::VoiceEvent ended = dovek_voice::call::Ended{};
    ASSERT_EQ(events->try_send(ended), dovek_async::TrySend::Sent);
    // Ends the queue after what it already holds. Without this, the accepting run would wait for a
    // third event and never return.
    events->finish();
    std::vector<size_t> seen;
    CallEvents sink = [&](dovek_voice::call::VoiceEvent e) {
      seen.push_back(e.index());
      return !refuse_first;
    };
    dovek_async::spawn(rt.executor(), forward_events(events, sink)).wait();
    // Refusing the first event leaves one seen, Ready; accepting both leaves two, with Ended last.
    if (refuse_first) EXPECT_EQ(seen.size(), 1u);
    else EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.back(), refuse_first ? dovek_voice::call::VoiceEvent(dovek_voice::call::Ready{}).index()
                                        : dovek_voice::call::VoiceEvent(dovek_voice::call::Ended{}).index());
  }
}

// Once the interface has refused an event, the running call's later events are discarded as they
// are published instead of piling up where nobody reads them.
TEST(VoiceEventForwarder, ARefusalLetsTheCallDiscardItsLaterEvents) {
  dovek_async::Runtime rt(1, 1);
  // With no practical limit on its size the queue cannot be full, so a failed send can only mean
  // that it was closed.
  auto events = std::make_shared<dovek_async::Queue<dovek_voice::call::VoiceEvent>>(rt.executor(),
                                                                                    std::numeric_limits<size_t>::max());
  dovek_voice::call::VoiceEvent ready = dovek_voice::call::Ready{};
  ASSERT_EQ(events->try_send(ready), dovek_async::TrySend::Sent);
  CallEvents sink = [](dovek_voice::call::VoiceEvent) { return false; };
  // The queue is not finished here, so the sink's refusal alone has to end the wait.
  dovek_async::spawn(rt.executor(), forward_events(events, sink)).wait();
  dovek_voice::call::VoiceEvent levels = dovek_voice::call::Levels{.input = 1, .output = 2, .speaking = false};
  EXPECT_EQ(events->try_send(levels), dovek_async::TrySend::Closed);
}

// An unavailable service and a bad service address share one failure, and none of these seven
// errors gives Refused.
TEST(VoiceStartFailures, FollowTheStartErrors) {
  using E = dovek_voice::call::StartError;
  EXPECT_EQ(start_failure(E::SignInRequired), Failure::SignIn);
  EXPECT_EQ(start_failure(E::NewSignInRequired), Failure::NewSignIn);
  EXPECT_EQ(start_failure(E::NotInPlan), Failure::NotInPlan);
  EXPECT_EQ(start_failure(E::TooManySessions), Failure::TooMany);
  EXPECT_EQ(start_failure(E::Unavailable), Failure::Failed);
  EXPECT_EQ(start_failure(E::BadServiceUrl), Failure::Failed);
  EXPECT_EQ(start_failure(E::HelperMissing), Failure::NotInstalled);
}

// The session's account credential shares this fixture's stored login.
TEST_F(VoiceStartTest, AccountCredentialOfTheSessionsAccountOnly) {
  auto get = [&](std::string account) {
    // The lambda captures nothing and takes the operation as a parameter, so the coroutine's frame
    // owns it and the temporary lambda may go away while it runs.
    return dovek_async::spawn(rt_.executor(),
                              [](auto op) -> dovek_async::Async<std::expected<std::string, std::string>> {
                                auto r = co_await std::move(op);
                                if (!r) co_return std::unexpected(r.error().display());
                                co_return r->access_token;
                              }(velmora_program::service_accounts::account_credential(refresher_, std::move(account))))
        .wait();
  };
  EXPECT_EQ(get(account_), "access-old");
  // The stored login is still valid; its token is withheld only because the account asked for is
  // not the one signed in.
  EXPECT_EQ(get("another"), std::unexpected(std::string("Velmora account changed; restart the session")));

  // An MCP sign-in after a sign-in to another account goes no further.
  auto paths = *dovek_config::paths::Paths::from_root(dir_.path() / "state");
  dovek_env::Environment env;
  // Success would give the text "signed in", so the comparison below fails if the sign-in goes
  // ahead.
  auto signed_in =
      dovek_async::spawn(rt_.executor(),
                         [](auto op) -> dovek_async::Async<std::string> {
                           auto r = co_await std::move(op);
                           co_return r ? "signed in" : r.error().display();
                         }(velmora_program::service_accounts::mcp_sign_in(refresher_, "another", paths, "docs", {}, env,
                                                                          rt_.blocking_executor(), nullptr)))
          .wait();
  EXPECT_EQ(signed_in, "Velmora account changed; restart the session");
}

}  // namespace
}  // namespace dovek_chat::app::voice
