/*
 * Checks that auto_compact_threshold, which works without building a request, agrees with
 * request_limits on a request really built from the same history. The cases vary effort, images
 * and capacity, including a window that yields no limits. It then checks that the threshold is
 * absent when compaction is off or the capacity is unknown.
 */
#include <gtest/gtest.h>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "formats/base64.h"
#include "testing/images.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;

class UsageTest : public test_support::SessionTest {};

// The threshold shown between requests is the one a request built from the history gets.
TEST_F(UsageTest, CompactionThresholdMatchesTheLimitsOfABuiltRequest) {
  struct Case {
    const char* name;
    std::optional<ReasoningEffort> effort;
    bool image;
    ModelCapacity capacity;
  };
  const std::vector<Case> cases = {
      {"no effort", std::nullopt, false, {200'000, 8'000}},
      {"effort reserves its own answer limit", ReasoningEffort::High, false, {200'000, 8'000}},
      {"images", std::nullopt, true, {200'000, 8'000}},
      {"images and effort", ReasoningEffort::Low, true, {200'000, 8'000}},
      {"window too small for the effort's limit", ReasoningEffort::High, false, {66'000, 1'000}},
      {"window too small for the reserve", std::nullopt, false, {10'000, 9'800}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatSession s = plain_session();
    s.capacity = c.capacity;
    s.effort = c.effort;
    // At 200000 with 8000 reserved this gives 140000, below the safe 182000, so the percentage
    // decides.
    s.auto_compact_threshold_percent = 70;
    msg::UserMessage user{{msg::Text{"look"}}};
    if (c.image) {
      user.content.push_back(msg::Image{dovek_formats::base64::encode(dovek_testing::png_image(2, 2)),
                                        msg::DataFormat::Base64, msg::ImageMediaType::PNG, std::nullopt});
    }
    s.history = {msg::Message{std::move(user)}, Message::assistant_text("seen")};

    ChatRequest built = s.build_request_with_history({}, false, s.history);
    auto limits = s.request_limits(built);
    // Stays empty when the limits fail, so such a case passes only if the threshold is absent too.
    std::optional<uint64_t> expected;
    if (limits) expected = limits->threshold;
    EXPECT_EQ(s.auto_compact_threshold(), expected);
  }
  ChatSession off = plain_session();
  off.capacity = ModelCapacity{200'000, 8'000};
  off.auto_compact_enabled = false;
  EXPECT_FALSE(off.auto_compact_threshold());
  // Turned on again so that the missing capacity alone accounts for the empty result.
  off.auto_compact_enabled = true;
  off.capacity.reset();
  EXPECT_FALSE(off.auto_compact_threshold());
}

}  // namespace
}  // namespace dovek_core::session
