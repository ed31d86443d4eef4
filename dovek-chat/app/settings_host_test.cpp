/*
 * Checks the settings helpers of `dovek_tui::app::settings_host`, where modes, speeds and efforts
 * are plain integers. The tests cover parsing of the `/fast` argument, the fields a change fills,
 * the Fast mode dialog and the report lines, all by direct calls without a terminal or server.
 * Because the compiler cannot tell one integer setting from another, the expected numbers in the
 * tables are what pins each word to its value.
 */
#include "dovek-chat/app/settings_host.h"

#include <gtest/gtest.h>

namespace dovek_tui::app::settings_host {
namespace {

// "on" and "fast" both give 2, "off" and "standard" both give 1, and "ultra_fast" gives 3.
// Requests that name no speed must carry 0, since the comparison covers both fields.
TEST(FastRequest, ArgumentsAreMatchedExactly) {
  using K = FastRequest::Kind;
  const std::pair<std::string, FastRequest> cases[] = {
      {"", {K::Dialog, 0}},          {"on", {K::Speed, 2}},         {"fast", {K::Speed, 2}},    {"off", {K::Speed, 1}},
      {"standard", {K::Speed, 1}},   {"ultra_fast", {K::Speed, 3}}, {"status", {K::Status, 0}}, {"ON", {K::Usage, 0}},
      {"ultra-fast", {K::Usage, 0}}, {"on ", {K::Usage, 0}},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(fast_request(arg), want) << arg;
}

TEST(SettingsChanges, FillOnlyWhatTheyChange) {
  auto mode = mode_change(2);
  EXPECT_EQ(mode.request.mode, 2);
  // Passing a value to the wrong integer field would still compile, so the untouched fields are
  // checked to be empty as well.
  EXPECT_FALSE(mode.request.speed || mode.request.effort || mode.model);
  auto speed = speed_change(3);
  EXPECT_EQ(speed.request.speed, 3);
  EXPECT_FALSE(speed.request.mode || speed.request.effort || speed.model);
  // No effort given keeps the session's; a level sets it.
  auto kept = model_change("m2", std::nullopt);
  EXPECT_EQ(kept.model, "m2");
  EXPECT_FALSE(kept.request.effort.has_value());
  auto set = model_change(std::nullopt, 5);
  // Stops the test here if the effort is missing, as the following line reads through the
  // optional.
  ASSERT_TRUE(set.request.effort.has_value());
  EXPECT_EQ(set.request.effort->effort, 5);
  EXPECT_FALSE(set.model.has_value());
}

TEST(FastDialog, OffersTheFirstModeAboveStandard) {
  struct Case {
    std::vector<int32_t> modes;
    int32_t requested;
    std::optional<std::string> title;
    int32_t offered;
    size_t selected;
  };
  // In {3, 2} the first entry above 1 is 3, so 3 is offered, and being the requested speed it
  // gives `selected` 1. In {1, 3} with 2 requested, 3 is offered but does not match, which gives
  // 0.
  const Case cases[] = {
      {{}, 1, std::nullopt, 0, 0},    {{1}, 1, std::nullopt, 0, 0},    {{1, 2, 3}, 1, "Fast mode", 2, 0},
      {{1, 2}, 2, "Fast mode", 2, 1}, {{3, 2}, 3, "Ultra-fast", 3, 1}, {{1, 3}, 2, "Ultra-fast", 3, 0},
  };
  for (const auto& c : cases) {
    auto d = fast_dialog(c.modes, c.requested);
    ASSERT_EQ(d.has_value(), c.title.has_value()) << c.modes.size();
    // Rows that expect no dialog end here, before the pointer-like reads below.
    if (!d) continue;
    EXPECT_EQ(d->title, *c.title);
    EXPECT_EQ(d->fast_speed, c.offered);
    EXPECT_EQ(d->selected, c.selected);
  }
  EXPECT_EQ(fast_dialog({2}, 1)->body,
            "High-speed mode draws from usage credits at a higher rate.\nSeparate rate limits apply.");
  EXPECT_EQ(fast_dialog({3}, 1)->body, "Faster responses.");
  // The dialog's choice comes back as the argument /fast takes.
  EXPECT_EQ(fast_request(speed_name(1)), (FastRequest{FastRequest::Kind::Speed, 1}));
  EXPECT_EQ(fast_request(speed_name(2)), (FastRequest{FastRequest::Kind::Speed, 2}));
  EXPECT_EQ(fast_request(speed_name(3)), (FastRequest{FastRequest::Kind::Speed, 3}));
}

TEST(SettingsLines, NewSessionAndFastReport) {
  EXPECT_EQ(new_session_line("velmora", "swift-1", "s-9"), "(model: swift-1, history cleared, new session: s-9)");
  EXPECT_EQ(new_session_line("acme", "big", "s-9"), "(model: acme/big, history cleared, new session: s-9)");
  SessionSettings fast{};
  fast.speed = 2;
  SessionSettings off{};
  off.speed = 1;
  EXPECT_EQ(fast_report(fast, std::nullopt), "(Fast mode ON \u2014 uses premium upstream rates)");
  EXPECT_EQ(fast_report(off, std::string("config.toml is locked")),
            "(Fast mode OFF) for this session; not saved as the default: config.toml is locked");
  // A refusal is shown as the server worded it, without the parentheses of the mode lines.
  EXPECT_EQ(fast_report(std::unexpected(std::string("The Dovek server did not change the settings")), std::nullopt),
            "The Dovek server did not change the settings");
}

}  // namespace
}  // namespace dovek_tui::app::settings_host
