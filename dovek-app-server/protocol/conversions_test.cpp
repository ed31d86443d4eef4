/*
 * Checks the conversions in both directions: raw wire numbers into modes and profiles, and a
 * session's state into the settings message. The settings tests start from a session made with the
 * default configuration, change its fields directly and compare the message field by field. One
 * covers what a fresh session leaves unset, the other what a filled one carries.
 */
#include "dovek-app-server/protocol/conversions.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_app_server::protocol {

namespace {

namespace v1 = dovek_protocol::v1;
namespace protocol = dovek_app_server::protocol;
using dovek_core::session::ChatSession;
using dovek_core::session::SessionPurpose;

// Runs both converters over the same numbers, as they share one scheme: 0 and 1 give the default,
// 2 the alternative, and the rest are refused.
TEST(Conversions, SessionModeAndProfile) {
  // 3 is the first number past the known ones; -1 and INT32_MAX cover the far ends, which must be
  // refused rather than fall back to the default.
  const struct {
    int32_t wire;
    int mode;     // 0 normal, 1 plan, -1 refused
    int profile;  // 0 coding, 1 general assistant, -1 refused
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 1}, {3, -1, -1}, {-1, -1, -1}, {INT32_MAX, -1, -1}};
  for (const auto& c : cases) {
    // Brace initialisation makes the enumeration value from the raw number, even one without a
    // name, as a client could send it.
    auto mode = protocol::session_mode(v1::SessionMode{c.wire});
    auto profile = protocol::session_profile(v1::SessionProfile{c.wire});
    if (c.mode < 0) {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined, so the
      // test must stop here.
      ASSERT_FALSE(mode) << c.wire;
      EXPECT_EQ(mode.error().code, v1::ErrorCode::InvalidParams);
      EXPECT_EQ(mode.error().message, "unknown session mode");
    } else {
      EXPECT_EQ(mode.value(), c.mode == 1) << c.wire;
    }
    if (c.profile < 0) {
      ASSERT_FALSE(profile) << c.wire;
      EXPECT_EQ(profile.error().code, v1::ErrorCode::InvalidParams);
      EXPECT_EQ(profile.error().message, "Unknown session profile");
    } else {
      EXPECT_EQ(profile.value(), c.profile == 1 ? SessionPurpose::Ask : SessionPurpose::Dovek) << c.wire;
    }
  }
}

// value() throws when the session cannot be created, which fails the calling test at once.
ChatSession session() { return ChatSession::create(dovek_config::Config::default_config(), "jwt").value(); }

// Pins what is absent as much as what is set: effort, goal, last prompt tokens and last effective
// speed must stay unset rather than go out as zeros.
TEST(Conversions, SettingsOfAFreshSession) {
  auto s = session();
  s.model = "m-1";
  s.provider_name = "velmora";
  auto w = protocol::thread_settings(s, /*unattended=*/false);
  EXPECT_EQ(w.model, "m-1");
  EXPECT_EQ(w.provider, "velmora");
  EXPECT_FALSE(w.effort);
  EXPECT_EQ(w.speed, v1::Speed::Standard);
  EXPECT_EQ(w.mode, v1::SessionMode::Default);
  EXPECT_FALSE(w.last_prompt_tokens);
  EXPECT_FALSE(w.goal);
  EXPECT_FALSE(w.last_effective_speed);
  EXPECT_EQ(w.revision, 0u);
  // The usage message is present even before anything has been used.
  ASSERT_TRUE(w.usage);
  EXPECT_EQ(w.backend, v1::Backend::Velmora);
  // Compares the order as well as the values, so rearranging the capability table fails here.
  EXPECT_EQ(w.capabilities, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 12, 7, 8, 13, 14, 9, 11, 10}));
  EXPECT_EQ(w.execution_policy, "Velmora workspace trust and native tool consent");
  EXPECT_FALSE(w.unattended);
  EXPECT_EQ(w.profile, v1::SessionProfile::Default);
  EXPECT_FALSE(w.permission_mode);
  EXPECT_TRUE(w.permission_modes.empty());
  // Compared with the session's own answer instead of a fixed number, so the test does not depend
  // on the default configuration.
  EXPECT_EQ(w.auto_compact_threshold, s.auto_compact_threshold());
}

// The enumerations are compared by name on both sides, so a one-up cast that lands on a wrong
// neighbour is caught for the values used here.
TEST(Conversions, SettingsCarryTheEnginesValuesOneUp) {
  using Effort = dovek_core::session::ReasoningEffort;
  using Mode = dovek_core::session::ServingMode;
  using StoreSpeed = dovek_session_store::format::Speed;
  using dovek_session_store::goal::GoalStatus;
  auto s = session();
  s.effort = Effort::Max;
  s.serving_mode = Mode::UltraFast;
  s.plan_mode = true;
  s.purpose = SessionPurpose::Ask;
  s.usage.last_prompt_tokens = 1234;
  s.usage.last_effective_speed = StoreSpeed::Fast;
  // Each total gets a different number, 10 to 18, so that two swapped fields cannot pass
  // unnoticed.
  s.usage.input_tokens = 10;
  s.usage.output_tokens = 11;
  s.usage.cache_read_tokens = 12;
  s.usage.cache_write_tokens = 13;
  s.usage.cost_micros = 14;
  s.usage.revision = 15;
  s.usage.context_tokens = 16;
  s.usage.estimated_input_tokens = 17;
  s.usage.auto_compact_threshold = 18;
  // The token budget is left unset on purpose for the first conversion; the second one sets it.
  dovek_session_store::goal::SessionGoal g;
  g.objective = "ship it";
  g.status = GoalStatus::BudgetLimited;
  g.tokens_used = 5;
  g.turns = 2;
  g.time_used_seconds = 7;
  s.goal = g;
  auto w = protocol::thread_settings(s, /*unattended=*/true);
  EXPECT_EQ(w.effort, v1::Effort::Max);
  EXPECT_EQ(w.speed, v1::Speed::UltraFast);
  EXPECT_EQ(w.mode, v1::SessionMode::Plan);
  EXPECT_EQ(w.profile, v1::SessionProfile::Ask);
  EXPECT_EQ(w.last_prompt_tokens, 1234u);
  EXPECT_EQ(w.last_effective_speed, v1::Speed::Fast);
  EXPECT_TRUE(w.unattended);
  EXPECT_EQ(w.execution_policy, "Unattended: browser and computer auto-approved; other consent denied");
  ASSERT_TRUE(w.goal);
  EXPECT_EQ(w.goal->objective, "ship it");
  EXPECT_EQ(w.goal->status, v1::GoalStatus::BudgetLimited);
  EXPECT_FALSE(w.goal->token_budget) << "a goal without a budget sends none";
  EXPECT_EQ(w.goal->tokens_used, 5u);
  EXPECT_EQ(w.goal->turns, 2u);
  EXPECT_EQ(w.goal->time_used_seconds, 7u);
  ASSERT_TRUE(w.usage);
  EXPECT_EQ(w.usage->context_tokens, 16u);
  EXPECT_EQ(w.usage->input_tokens, 10u);
  EXPECT_EQ(w.usage->output_tokens, 11u);
  EXPECT_EQ(w.usage->cache_read_tokens, 12u);
  EXPECT_EQ(w.usage->cache_write_tokens, 13u);
  EXPECT_EQ(w.usage->cost_micros, 14u);
  EXPECT_EQ(w.usage->revision, 15u);
  EXPECT_EQ(w.usage->auto_compact_threshold, 18u);
  EXPECT_EQ(w.usage->estimated_input_tokens, 17u);

  // Converts the same session again with only the budget and the effort changed, to cover a
  // present budget and the lowest effort value.
  s.goal->token_budget = 900;
  s.effort = Effort::None;
  w = protocol::thread_settings(s, /*unattended=*/false);
  EXPECT_EQ(w.goal->token_budget, 900u);
  EXPECT_EQ(w.effort, v1::Effort::None) << "no effort at all is absent, effort none is 1";
}

}  // namespace

}  // namespace dovek_app_server::protocol
