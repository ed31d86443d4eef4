/*
 * Pins the exact wording of the settings lines, case by case. The settings helper builds the
 * server's side from wire numbers, and most tests walk a table whose failing row is named by the
 * streamed value.
 */
#include "dovek-chat/app/settings/lines.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::settings::settings_host {
namespace {

using dovek_protocol::v1::Speed;

// `effort` and `speed` as wire numbers.
SessionSettings settings(std::string model, std::optional<int32_t> effort, int32_t speed = 1) {
  // `speed` defaults to 1, the standard mode, so cases about effort or model add no speed line.
  // The provider is filled in but appears in none of the texts.
  SessionSettings s;
  s.model = std::move(model);
  s.provider = "velmora";
  if (effort) s.effort = Effort{*effort};
  s.speed = Speed{speed};
  return s;
}

// The three cases are no reported effort, a reported effort equal to the request (3 is low), and a
// different one (5 is high against a requested max), which gives the fixed-effort line.
TEST(SettingsLines, Effort) {
  EXPECT_EQ(effort_line(Effort::Max, settings("m", std::nullopt)), "(effort: max)");
  EXPECT_EQ(effort_line(Effort::Low, settings("m", 3)), "(effort: low)");
  EXPECT_EQ(effort_line(Effort::Max, settings("gpt-x", 5)),
            "(effort: high \u2014 gpt-x has fixed reasoning effort; max ignored)");
}

TEST(SettingsLines, Fast) {
  struct Case {
    int32_t speed;
    std::optional<int32_t> last;
    std::string line, status;
  };
  // Speed 0 shows how the two texts differ: the short line folds it into OFF, while the status
  // still calls it unspecified. The first row leaves the last speed unset.
  const Case cases[] = {
      {1, std::nullopt, "(Fast mode OFF)", "Fast mode requested: standard; last effective speed: not available yet"},
      {2, 1, "(Fast mode ON \u2014 uses premium upstream rates)",
       "Fast mode requested: fast; last effective speed: standard"},
      {3, 3, "(Ultra-fast)", "Fast mode requested: ultra_fast; last effective speed: ultra_fast"},
      {0, 2, "(Fast mode OFF)", "Fast mode requested: unspecified; last effective speed: fast"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fast_line(Speed{c.speed}), c.line) << c.speed;
    auto s = settings("m", std::nullopt, c.speed);
    if (c.last) s.last_effective_speed = Speed{*c.last};
    EXPECT_EQ(fast_status(s), c.status) << c.speed;
  }
}

TEST(SettingsLines, Plan) {
  struct Case {
    std::string arg;
    bool now;
    std::expected<bool, std::string> want;
  };
  // An empty argument flips the mode, while "on" and "off" give their own target even when it is
  // already set. "ON" and "on now" show that neither case folding nor trimming happens.
  const Case cases[] = {
      {"", false, true},
      {"", true, false},
      {"on", true, true},
      {"off", false, false},
      {"ON", false, std::unexpected(std::string("invalid plan arg: 'ON'. use /plan, /plan on, or /plan off"))},
      {"on now", false, std::unexpected(std::string("invalid plan arg: 'on now'. use /plan, /plan on, or /plan off"))},
  };
  // Comparing the whole expected checks the refusal's text as well as the fact of it.
  for (const auto& c : cases) EXPECT_EQ(plan_arg(c.arg, c.now), c.want) << c.arg;
  EXPECT_EQ(plan_line(true), "(plan mode: ON)");
  EXPECT_EQ(plan_line(false), "(plan mode: OFF)");
}

TEST(SettingsLines, ModelChanges) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    SessionSettings old_settings, new_settings;
    Lines want;
  };
  // The rows cover a change of one setting, of two together, and of none. In "effort cleared" the
  // line names the new model b, and the order is model, effort, speed.
  const Case cases[] = {
      {"nothing", settings("a", 4), settings("a", 4), Lines{"(no change)"}},
      {"both unset", settings("a", std::nullopt), settings("a", std::nullopt), Lines{"(no change)"}},
      {"model", settings("a", 4), settings("b", 4), Lines{"(model: b)"}},
      {"effort cleared", settings("a", 4), settings("b", std::nullopt), Lines{"(model: b)", "(effort: cleared for b)"}},
      {"effort set", settings("a", std::nullopt), settings("a", 6), Lines{"(effort: xhigh)"}},
      {"effort changed and fast", settings("a", 3, 1), settings("a", 5, 2),
       Lines{"(effort: high)", "(Fast mode ON \u2014 uses premium upstream rates)"}},
      {"fast off", settings("a", 3, 2), settings("a", 3, 1), Lines{"(Fast mode OFF)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_lines(c.old_settings, c.new_settings), c.want) << c.name;
}

}  // namespace
}  // namespace dovek_chat::app::settings::settings_host
