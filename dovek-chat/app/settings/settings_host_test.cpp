/*
 * Checks the settings helpers that need no terminal, server or event loop: parsing the argument of
 * `/fast`, building a change, building the Fast mode dialog and wording the lines that report a
 * result. Two tests walk a table of inputs and expected values, the others check single calls. The
 * dialog test also closes a loop between helpers: a speed turned into text by `speed_name` must be
 * parsed by `fast_request` into that same speed. The tests share no state, so they can run in any
 * order.
 */
#include "dovek-chat/app/settings/settings_host.h"

#include <gtest/gtest.h>

namespace dovek_chat::app::settings::settings_host {
namespace {

using dovek_protocol::v1::Effort;
using dovek_protocol::v1::SessionMode;
using dovek_protocol::v1::Speed;

// Case, hyphens and trailing spaces all count: "ON", "ultra-fast" and "on " each end as Usage,
// while the empty argument asks for the dialog. Equality compares both fields, so a kind other
// than Speed must also leave the speed Unspecified.
TEST(FastRequest, ArgumentsAreMatchedExactly) {
  using K = FastRequest::Kind;
  const std::pair<std::string, FastRequest> cases[] = {
      {"", {K::Dialog, Speed::Unspecified}},
      {"on", {K::Speed, Speed::Fast}},
      {"fast", {K::Speed, Speed::Fast}},
      {"off", {K::Speed, Speed::Standard}},
      {"standard", {K::Speed, Speed::Standard}},
      {"ultra_fast", {K::Speed, Speed::UltraFast}},
      {"status", {K::Status, Speed::Unspecified}},
      {"ON", {K::Usage, Speed::Unspecified}},
      {"ultra-fast", {K::Usage, Speed::Unspecified}},
      {"on ", {K::Usage, Speed::Unspecified}},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(fast_request(arg), want) << arg;
}

TEST(SettingsChanges, FillOnlyWhatTheyChange) {
  auto mode = mode_change(SessionMode::Plan);
  EXPECT_EQ(mode.request.mode, SessionMode::Plan);
  // An empty optional is how a change leaves a setting alone. One filled here would make a switch
  // to plan mode alter the speed, effort or model too.
  EXPECT_FALSE(mode.request.speed || mode.request.effort || mode.model);
  auto speed = speed_change(Speed::UltraFast);
  EXPECT_EQ(speed.request.speed, Speed::UltraFast);
  EXPECT_FALSE(speed.request.mode || speed.request.effort || speed.model);
  // No effort given keeps the session's; a level sets it.
  auto kept = model_change("m2", std::nullopt);
  EXPECT_EQ(kept.model, "m2");
  EXPECT_FALSE(kept.request.effort.has_value());
  auto set = model_change(std::nullopt, Effort::High);
  // An assertion rather than an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(set.request.effort.has_value());
  EXPECT_EQ(set.request.effort->effort, Effort::High);
  EXPECT_FALSE(set.model.has_value());
}

TEST(FastDialog, OffersTheFirstModeAboveStandard) {
  // A row without a title expects no dialog, and its `offered` and `selected` are then never
  // compared.
  struct Case {
    std::vector<int32_t> modes;
    Speed requested;
    std::optional<std::string> title;
    Speed offered;
    size_t selected;
  };
  // List order decides, not the size of the number: {3, 2} offers UltraFast because 3 comes first.
  // `selected` is 1 only if the offered mode is the requested one, so {1, 3} with Fast requested
  // offers UltraFast with the toggle at 0.
  const Case cases[] = {
      {{}, Speed::Standard, std::nullopt, Speed::Unspecified, 0},
      {{1}, Speed::Standard, std::nullopt, Speed::Unspecified, 0},
      {{1, 2, 3}, Speed::Standard, "Fast mode", Speed::Fast, 0},
      {{1, 2}, Speed::Fast, "Fast mode", Speed::Fast, 1},
      {{3, 2}, Speed::UltraFast, "Ultra-fast", Speed::UltraFast, 1},
      {{1, 3}, Speed::Fast, "Ultra-fast", Speed::UltraFast, 0},
  };
  for (const auto& c : cases) {
    auto d = fast_dialog(c.modes, c.requested);
    ASSERT_EQ(d.has_value(), c.title.has_value()) << c.modes.size();
    if (!d) continue;
    EXPECT_EQ(d->title, *c.title);
    EXPECT_EQ(d->fast_speed, c.offered);
    EXPECT_EQ(d->selected, c.selected);
  }
  // A list without Standard still gives a dialog, and the body text depends on the mode offered.
  EXPECT_EQ(fast_dialog({2}, Speed::Standard)->body,
            "High-speed mode draws from usage credits at a higher rate.\nSeparate rate limits apply.");
  EXPECT_EQ(fast_dialog({3}, Speed::Standard)->body, "Faster responses.");
  // The dialog's choice comes back as the argument /fast takes.
  EXPECT_EQ(fast_request(speed_name(Speed::Standard)), (FastRequest{FastRequest::Kind::Speed, Speed::Standard}));
  EXPECT_EQ(fast_request(speed_name(Speed::Fast)), (FastRequest{FastRequest::Kind::Speed, Speed::Fast}));
  EXPECT_EQ(fast_request(speed_name(Speed::UltraFast)), (FastRequest{FastRequest::Kind::Speed, Speed::UltraFast}));
}

TEST(SettingsLines, NewSessionAndFastReport) {
  // The provider "velmora" is left out of the model's name, while another one is put in front of
  // it, as in "acme/big".
  EXPECT_EQ(new_session_line("velmora", "swift-1", "s-9"), "(model: swift-1, history cleared, new session: s-9)");
  EXPECT_EQ(new_session_line("acme", "big", "s-9"), "(model: acme/big, history cleared, new session: s-9)");
  SessionSettings fast{};
  fast.speed = Speed::Fast;
  SessionSettings off{};
  off.speed = Speed::Standard;
  EXPECT_EQ(fast_report(fast, std::nullopt), "(Fast mode ON \u2014 uses premium upstream rates)");
  // The reason for not saving is added after the new mode, since the change itself still holds for
  // this session.
  EXPECT_EQ(fast_report(off, std::string("config.toml is locked")),
            "(Fast mode OFF) for this session; not saved as the default: config.toml is locked");
  EXPECT_EQ(fast_report(std::unexpected(std::string("The Dovek server did not change the settings")), std::nullopt),
            "The Dovek server did not change the settings");
}

}  // namespace
}  // namespace dovek_chat::app::settings::settings_host
