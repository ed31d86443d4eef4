/*
 * Tests the retrying open and the cancellable sleep against a fake gateway that answers from a
 * queue of replies. open_retrying passes a sleep hook that records the back-off times instead of
 * waiting, so the retry tests can check the waits without spending them. The cancellation tests
 * share one helper that reads a cancelled stream to its end. The last test uses a real runtime and
 * real time.
 */
#include "dovek-core/gateway/chat/open_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/gateway/chat/chat_testing.h"
#include "testing/fake_gateway.h"

namespace dovek_core::gateway::chat::open_stream {
namespace {

using chat_testing::hi_request;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;
using namespace std::chrono_literals;

// The result needs a starting value, since a ChatStream has no public default constructor; the
// error is a placeholder until the opening assigns it.
struct Opening {
  std::expected<ChatStream, DovekError> result = std::unexpected(DovekError(DovekError::NotAuthenticated{}));
  std::vector<std::chrono::milliseconds> waits;
};

Opening open_retrying(const FakeGateway& gw, const ChatRequest& r, uint32_t& retries, bool ollama = false,
                      const CancelToken& cancel = CancelToken()) {
  Opening o;
  dovek_http::Client client(retry_open::api_client_builder());
  // The added slash makes these openings also cover the trimming of the base URL.
  o.result = open_with_retries(Gateway{client, gw.base_url() + "/", "tok", ollama}, r, cancel, retries,
                               [&](std::chrono::milliseconds d) { o.waits.push_back(d); });
  return o;
}

// Gives 0 both for an opened stream and for an error that is not an Api error, so a comparison
// with a status also proves the kind of the error.
uint16_t api_status(const Opening& o) {
  if (o.result) return 0;
  auto* api = o.result.error().get<DovekError::Api>();
  return api ? api->status : 0;
}

TEST(OpenWithRetries, StandardModeRetriesServerErrorsWithGrowingWaits) {
  FakeGateway gw;
  // Five replies match the five attempts of the standard mode: one first send and four retries.
  for (int i = 0; i < 5; ++i) gw.push_chat(GatewayReply::error(503, R"({"error":"busy"})"));
  uint32_t retries = 0;
  auto o = open_retrying(gw, hi_request(), retries);
  EXPECT_EQ(api_status(o), 503);
  EXPECT_EQ(gw.requests_to("/v1/chat/completions").size(), 5u);
  EXPECT_EQ(retries, 4u);
  ASSERT_EQ(o.waits.size(), 4u);
  // The expected waits double from 200 to 400, 800 and 1600 ms, with a tenth either way: the first
  // may be 180 to 220, the last 1440 to 1760.
  int base = 200;
  for (auto wait : o.waits) {
    EXPECT_GE(wait.count(), base * 90 / 100);
    EXPECT_LE(wait.count(), base * 110 / 100);
    base *= 2;
  }
}

TEST(OpenWithRetries, FastModeMakesOneAttempt) {
  for (ServingMode mode : {ServingMode::Fast, ServingMode::UltraFast}) {
    FakeGateway gw;
    // One reply is enough, because the policy of both fast modes ends at the first attempt.
    gw.push_chat(GatewayReply::error(503, "{}"));
    uint32_t retries = 0;
    auto o = open_retrying(gw, hi_request(mode), retries);
    EXPECT_EQ(api_status(o), 503);
    EXPECT_EQ(gw.requests().size(), 1u);
    EXPECT_TRUE(o.waits.empty());
  }
}

TEST(OpenWithRetries, SharedCounter) {
  {
    FakeGateway gw;  // three 502 then the stream: the counter keeps the three retries
    for (int i = 0; i < 3; ++i) gw.push_chat(GatewayReply::error(502, "{}"));
    gw.push_chat(GatewayReply::sse({R"({"choices":[{"delta":{"content":"hi"}}]})"}));
    uint32_t retries = 0;
    auto o = open_retrying(gw, hi_request(), retries);
    ASSERT_TRUE(o.result.has_value()) << o.result.error().to_string();
    EXPECT_EQ(retries, 3u);
    EXPECT_EQ(o.waits.size(), 3u);
    auto item = o.result->next();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<ChatChunkEvent>(*item), ChatChunkEvent{ChatChunkEvent::Text{"hi"}});
  }
  {
    FakeGateway gw;  // an allowance already spent: no retry even on the first attempt
    gw.push_chat(GatewayReply::error(500, "{}"));
    // Attempt 1 of 5 would allow a retry, but the counter already stands at the limit of 4, so the
    // 500 is final and the counter stays as it was.
    uint32_t retries = 4;
    auto o = open_retrying(gw, hi_request(), retries);
    EXPECT_EQ(api_status(o), 500);
    EXPECT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(retries, 4u);
  }
}

TEST(OpenWithRetries, UnauthorizedIsTokenExpiredForEveryProvider) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::error(401, "{}"));
  gw.push_chat(GatewayReply::error(401, "{}"));
  uint32_t retries = 0;
  auto o = open_retrying(gw, hi_request(), retries);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_TRUE(o.result.error().is<DovekError::TokenExpired>());
  // A provider that takes no key gets no token, and its 401 is refused the same way, unretried.
  auto local = open_retrying(gw, hi_request(), retries, true);
  ASSERT_FALSE(local.result.has_value());
  EXPECT_TRUE(local.result.error().is<DovekError::TokenExpired>());
  auto sent = gw.requests();
  // Two openings and two requests: neither 401 was sent again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].header("Authorization"));
  EXPECT_FALSE(sent[1].header("Authorization"));
}

TEST(OpenWithRetries, RedirectSuggestionIsReportedNotFollowed) {
  FakeGateway gw;
  // The client does not follow redirects, so the 308 itself reaches the opening code and becomes
  // an error.
  gw.push_chat(GatewayReply::redirect(308, "https://api.example.com/v1/chat/completions"));
  uint32_t retries = 0;
  auto o = open_retrying(gw, hi_request(), retries);
  ASSERT_FALSE(o.result.has_value());
  auto* redirect = o.result.error().get<DovekError::ApiUrlRedirect>();
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(gw.requests().size(), 1u);
  EXPECT_TRUE(o.waits.empty());
}

// A failed ASSERT leaves this helper but not the test that called it.
void expect_cancelled_stream(ChatStream& s) {
  EXPECT_EQ(s.size_hint(), (std::pair<size_t, std::optional<size_t>>(1, 1)));
  auto first = s.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ChatChunkEvent>(*first), (ChatChunkEvent{FinishEvent{"cancelled", std::nullopt}}));
  EXPECT_EQ(s.size_hint(), (std::pair<size_t, std::optional<size_t>>(0, 0)));
  // Asked twice, to show that the end is lasting and the event is not given again.
  EXPECT_FALSE(s.next());
  EXPECT_FALSE(s.next());
}

TEST(OpenWithRetries, CancellationDuringTheBackOffGivesTheCancelledStream) {
  FakeGateway gw;
  gw.push_chat(GatewayReply::error(503, "{}"));
  CancelToken cancel;
  uint32_t retries = 0;
  Opening o;
  dovek_http::Client client(retry_open::api_client_builder());
  // The hook cancels in place of the first wait. Attempt 2 then finds the stop requested and ends
  // with a Cancelled error, which open_with_retries_async turns into the cancelled stream; hence
  // the single request.
  o.result = open_with_retries(Gateway{client, gw.base_url(), "tok", false}, hi_request(), cancel, retries,
                               [&](std::chrono::milliseconds) { cancel.cancel(); });
  ASSERT_TRUE(o.result.has_value()) << o.result.error().to_string();
  expect_cancelled_stream(*o.result);
  EXPECT_EQ(gw.requests().size(), 1u);
}

TEST(OpenWithRetries, CancellationBeforeOpeningSendsNothing) {
  FakeGateway gw;
  CancelToken cancel;
  cancel.cancel();
  uint32_t retries = 0;
  auto o = open_retrying(gw, hi_request(), retries, false, cancel);
  ASSERT_TRUE(o.result.has_value());
  expect_cancelled_stream(*o.result);
  // The token is checked before a request is built, so the gateway sees nothing.
  EXPECT_TRUE(gw.requests().empty());
}

// The back-off waits on the loop without holding it: the loop's one thread serves other work,
// and a cancellation from another thread ends the wait at once.
TEST(SleepOrCancelled, LeavesTheLoopFreeAndWakesOnCancellation) {
  dovek_async::Runtime rt(1, 1);
  CancelToken cancel;
  // 60 seconds is far beyond the 5-second bounds below, so the wait can meet them just by being
  // cancelled.
  auto waiting = dovek_async::spawn(rt.executor(), sleep_or_cancelled(std::chrono::seconds(60), cancel));
  std::promise<void> ran;
  // If the sleep held the thread, this job would not run within its 5 seconds.
  dovek_async::post(rt.executor(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  EXPECT_TRUE(waiting.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Without a cancellation the wait ends by time.
  CancelToken calm;
  EXPECT_FALSE(dovek_async::spawn(rt.executor(), sleep_or_cancelled(std::chrono::milliseconds(10), calm)).wait());
}

}  // namespace
}  // namespace dovek_core::gateway::chat::open_stream
