// How a session title fails: expired and foreign credentials, model errors, a slow answer and a
// dropped title, each logged with its reason.

#include <gtest/gtest.h>

#include <thread>

#include "dovek-runtime/session_title_testing.h"
#include "testing/wait_until.h"

namespace dovek_runtime::session_title {
namespace {

using dovek_testing::GatewayReply;
using session_title_testing::answer;
using session_title_testing::expired;
using session_title_testing::SessionTitleTest;
using namespace std::chrono_literals;

// Both 401 replies are queued before the start. The first makes the task ask for credentials
// again, naming the rejected "tok-1"; the second ends it, hence two credential requests and two
// model calls. The claim in the overlay outlives the failure.
TEST_F(SessionTitleTest, ExpiredTokenIsRefreshedOnceThenReportedAsAuthentication) {
  gateway.push_chat(expired());
  gateway.push_chat(expired());
  start_and_wait(prepare());
  EXPECT_EQ(creds->requests(), (std::vector<std::optional<std::string>>{std::nullopt, "tok-1"}));
  EXPECT_EQ(model_requests(), 2u);
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(overlay().title_attempted);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(title_events(),
            (std::vector<Fields>{
                {{"message", "automatic session title failed"}, {"session", label()}, {"reason", "authentication"}}}));
}

TEST_F(SessionTitleTest, FailuresAreLoggedWithTheirReason) {
  struct Case {
    GatewayReply reply;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  std::vector<Case> cases;
  cases.push_back(
      {GatewayReply::error(429, R"({"error":{"message":"slow down"}})"), {{"reason", "api"}, {"status", "429"}}});
  cases.push_back({answer("not a title"), {{"reason", "invalid_title"}}});
  for (auto& c : cases) {
    // Both are renewed for each case: the previous session's overlay already says a title was
    // attempted, and a SessionTitle starts at most one task. Reusing either would end the round
    // without a model call.
    session = saved_session();
    title = std::make_shared<SessionTitle>();
    // Collects this round's events only, so the count below is one in every round.
    dovek_log::Capture one;
    gateway.push_chat(std::move(c.reply));
    start_and_wait(prepare());
    auto expected = c.fields;
    // The label exists only once this round's session has its transcript, so it is added here. It
    // goes in front because the vectors compare in order.
    expected.insert(expected.begin(), {"session", label()});
    ASSERT_EQ(one.events().size(), 1u);
    EXPECT_EQ(one.events()[0].message, "automatic session title failed");
    EXPECT_EQ(one.events()[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(one.events()[0].fields, expected);
  }
}

TEST_F(SessionTitleTest, AccountChangeIsAnAuthenticationFailure) {
  // prepare() still passes kAccount, which ends in user-1. The mismatch is found before any model
  // call, so the gateway needs no reply.
  creds->set_account("https://issuer.test\nuser-2");
  start_and_wait(prepare());
  EXPECT_EQ(model_requests(), 0u);
  ASSERT_EQ(title_events().size(), 1u);
  // Index 2 is the reason: title_events() puts the message first and the session label follows it.
  EXPECT_EQ(title_events()[0][2], (std::pair<std::string, std::string>{"reason", "authentication"}));
}

TEST_F(SessionTitleTest, SlowAnswerTimesOutAndTheClaimStays) {
  // 100 ms runs out well before the 1500 ms chunk of the reply. The session was claimed before the
  // model was asked, so the attempt stays recorded without a title.
  title = std::make_shared<SessionTitle>(100ms);
  GatewayReply slow;
  slow.response = dovek_testing::HttpResponse::streamed({{"data: {}\n\n", 1500ms}});
  gateway.push_chat(std::move(slow));
  start_and_wait(prepare());
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(overlay().title_attempted);
  ASSERT_EQ(title_events().size(), 1u);
  EXPECT_EQ(title_events()[0][2], (std::pair<std::string, std::string>{"reason", "timeout"}));
}

TEST_F(SessionTitleTest, DroppingTheTitleAbortsItsTask) {
  GatewayReply slow;
  slow.response = dovek_testing::HttpResponse::streamed({{"data: {}\n\n", 1000ms}});
  gateway.push_chat(std::move(slow));
  auto pending = prepare();
  ASSERT_TRUE(pending);
  test_support::start_title(runtime, std::move(*pending));
  // Waits until the request has reached the gateway, so that the reset below hits a running task
  // and not one that has yet to begin.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return model_requests() != 0; }));
  // This is the last handle, since the task holds the title only weakly.
  title.reset();
  // Outlasts the 1000 ms reply: a task that survived the reset would have had time to log its
  // failure.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(overlay().title);
  EXPECT_TRUE(title_events().empty());
}

}  // namespace
}  // namespace dovek_runtime::session_title
