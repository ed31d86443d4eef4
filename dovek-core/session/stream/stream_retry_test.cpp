#include "dovek-core/session/stream/stream_retry.h"

#include <gtest/gtest.h>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session::stream_retry {
namespace {

using dovek_execution_contracts::cancel::CancelToken;

[[nodiscard]] DovekError http_error(dovek_http::ErrorKind kind) {
  return DovekError::Http{{kind, "http://x", "failed"}};
}

TEST(StreamRetry, WhichErrorsAreRetried) {
  struct Case {
    DovekError error;
    bool retried;
  };
  const Case cases[] = {
      {DovekError::api(503, "busy"), true},
      {DovekError::api(500, ""), true},
      {DovekError::api(429, "slow"), false},
      {DovekError::api(413, "prompt is too long"), false},
      {DovekError::StreamInterrupted{"stream ended before a completion marker"}, true},
      {DovekError::StreamIdleTimeout{300}, false},
      {http_error(dovek_http::ErrorKind::Timeout), true},
      {http_error(dovek_http::ErrorKind::Connect), true},
      {http_error(dovek_http::ErrorKind::Request), true},
      {http_error(dovek_http::ErrorKind::Body), true},
      {http_error(dovek_http::ErrorKind::Decode), false},
      {DovekError::TokenExpired{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_retryable_stream_error(c.error), c.retried) << c.error.to_string();
}

struct Recorder {
  uint32_t retries = 0;
  uint32_t reported = 0;
  std::vector<std::pair<uint32_t, uint32_t>> announced;
  std::vector<std::chrono::milliseconds> waits;

  RetryContext context(bool standard = true) {
    return RetryContext{.retries = retries,
                        .retries_reported = reported,
                        .standard_speed = standard,
                        .announce = [this](uint32_t r, uint32_t m) { announced.emplace_back(r, m); }};
  }
  // Asks for a retry and notes the wait it is given.
  bool retry(const DovekError& error, bool received_any_event, RetryContext& ctx) {
    auto wait = retry_before_first_event(error, received_any_event, ctx);
    if (wait) waits.push_back(*wait);
    return wait.has_value();
  }
};

TEST(StreamRetry, AllowanceOfFiveSharedWithTheOpening) {
  Recorder rec;
  rec.retries = 3;  // three retries already spent inside the opening
  auto ctx = rec.context();
  DovekError error = DovekError::api(503, "");
  EXPECT_TRUE(rec.retry(error, false, ctx));
  EXPECT_TRUE(rec.retry(error, false, ctx));
  EXPECT_FALSE(rec.retry(error, false, ctx));
  EXPECT_EQ(rec.retries, 5u);
  EXPECT_EQ(rec.reported, 2u);
  EXPECT_EQ(rec.announced, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 5}, {2, 5}}));
  ASSERT_EQ(rec.waits.size(), 2u);
  // The back-off of the new counter values, 4 and 5: 200 ms × 8 and × 16, within ±10 %.
  EXPECT_GE(rec.waits[1].count(), 2'880);
  EXPECT_LE(rec.waits[1].count(), 3'520);
  EXPECT_GE(rec.waits[0].count(), 1'440);
  EXPECT_LE(rec.waits[0].count(), 1'760);
}

TEST(StreamRetry, NoRetry) {
  DovekError error = DovekError::StreamInterrupted{"stream ended before a completion marker"};
  {
    Recorder rec;  // an event was received on the failed stream
    auto ctx = rec.context();
    EXPECT_FALSE(rec.retry(error, true, ctx));
    EXPECT_EQ(rec.retries, 0u);
  }
  {
    Recorder rec;  // another speed than standard
    auto ctx = rec.context(false);
    EXPECT_FALSE(rec.retry(error, false, ctx));
    EXPECT_TRUE(rec.announced.empty());
  }
}

class AccountUsageTest : public test_support::SessionTest {};

TEST_F(AccountUsageTest, RaisesTheCorrectionOnlyWhenTheGatewayCountedMore) {
  ChatSession s = plain_session();
  gateway::wire::UsageWire usage{.prompt_tokens = 100,
                                 .completion_tokens = 20,
                                 .total_tokens = 150,
                                 .cache_creation_input_tokens = std::nullopt,
                                 .cache_read_input_tokens = std::nullopt,
                                 .cost_micros = std::nullopt};
  EXPECT_EQ(account_usage(s, usage, 90), 130u);  // total − completion beats the prompt count
  EXPECT_EQ(s.context_budget.calibration, (std::optional<std::pair<uint64_t, uint64_t>>({130, 90})));
  EXPECT_EQ(account_usage(s,
                          gateway::wire::UsageWire{.prompt_tokens = 50,
                                                   .completion_tokens = 1,
                                                   .total_tokens = 51,
                                                   .cache_creation_input_tokens = {},
                                                   .cache_read_input_tokens = {},
                                                   .cost_micros = {}},
                          90),
            50u);
  EXPECT_EQ(s.context_budget.calibration, (std::optional<std::pair<uint64_t, uint64_t>>({130, 90})));
  EXPECT_EQ(account_usage(s,
                          gateway::wire::UsageWire{.prompt_tokens = 500,
                                                   .completion_tokens = 1,
                                                   .total_tokens = 501,
                                                   .cache_creation_input_tokens = {},
                                                   .cache_read_input_tokens = {},
                                                   .cost_micros = {}},
                          0),
            500u);
  EXPECT_EQ(s.context_budget.calibration, (std::optional<std::pair<uint64_t, uint64_t>>({130, 90})));
  EXPECT_EQ(s.usage.input_tokens, 680u);
}

}  // namespace
}  // namespace dovek_core::session::stream_retry
