/*
 * Drives the overlay with single keys and checks both the returned outcome and the selection, then
 * draws it into small buffers and compares rows of text. Together the cases fix the rule that
 * moving and picking return a plain Continue, and that only Enter, Esc and Control with C end the
 * offer.
 */
#include "dovek-tui/plan_decision/overlay.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::plan_decision::overlay {
namespace {

using custom_terminal::input::KeyCode;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;
using Kind = KeyOutcome::Kind;

TEST(PlanDecisionOverlay, DigitSelectsEnterDecidesAndTheBodyComesBackUnchanged) {
  PlanDecisionOverlay o("1. do it\n2. test it\n");
  // Digits count from 1 and rows from 0, so '3' selects row 2 and returns Continue without
  // deciding.
  EXPECT_EQ(o.handle_key(ch(U'3')), KeyOutcome{});
  EXPECT_EQ(o.options().selected, 2u);
  // There is no fifth option, so the selection stays on row 2, as the decision below confirms.
  EXPECT_EQ(o.handle_key(ch(U'5')), KeyOutcome{});
  EXPECT_EQ(o.handle_key(key(KeyCode::Enter)), (KeyOutcome{.kind = Kind::Decide, .decision = 2}));
  EXPECT_EQ(std::move(o).into_body(), "1. do it\n2. test it\n");
}

TEST(PlanDecisionOverlay, MovesWithoutWrappingAndClosesOnEscOrCtrlC) {
  PlanDecisionOverlay o("plan");
  o.handle_key(key(KeyCode::Up));
  EXPECT_EQ(o.options().selected, 0u);
  // Six presses are more than the list needs; the selection must stop at the last row, 3, instead
  // of wrapping to the top.
  for (int i = 0; i < 6; ++i) o.handle_key(key(KeyCode::Down));
  EXPECT_EQ(o.handle_key(key(KeyCode::Enter)), (KeyOutcome{.kind = Kind::Decide, .decision = 3}));
  EXPECT_EQ(o.handle_key(key(KeyCode::Esc)), KeyOutcome{.kind = Kind::Close});
  EXPECT_EQ(o.handle_key(ch(U'c', custom_terminal::input::mods::kCtrl)), KeyOutcome{.kind = Kind::Close});
}

// Held with Control, only C does something (it closes the offer): no other key moves, picks or
// decides.
TEST(PlanDecisionOverlay, AControlKeyOtherThanCDoesNothing) {
  constexpr auto kCtrl = custom_terminal::input::mods::kCtrl;
  const custom_terminal::input::Key keys[] = {key(KeyCode::Down, kCtrl), key(KeyCode::Enter, kCtrl),
                                              key(KeyCode::Esc, kCtrl), ch(U'2', kCtrl), ch(U'x', kCtrl)};
  for (const auto& k : keys) {
    // A fresh overlay for each key keeps the effect of one key from hiding that of another.
    PlanDecisionOverlay o("plan");
    EXPECT_EQ(o.handle_key(k), KeyOutcome{}) << static_cast<int>(k.code) << " " << static_cast<uint32_t>(k.ch);
    EXPECT_EQ(o.options().selected, 0u);
  }
  PlanDecisionOverlay o("plan");
  EXPECT_EQ(o.handle_key(ch(U'C', kCtrl)), KeyOutcome{.kind = Kind::Close});
}

TEST(PlanDecisionOverlay, Drawing) {
  PlanDecisionOverlay o("plan");
  // Two rows hold just the blank top row and the title, so no part of the list may appear.
  Buffer small(Rect{.x = 0, .y = 0, .width = 40, .height = 2});
  o.render(small.area(), small);
  EXPECT_EQ(rows_of(small), (std::vector<std::string>{"", "Implement this plan?"}));
  // The height fits exactly: a blank row, the title, the top border, four options, the hint and
  // the bottom border make 9. The width of 44 leaves 42 columns between the borders.
  Buffer b(Rect{.x = 0, .y = 0, .width = 44, .height = 9});
  o.render(b.area(), b);
  const auto rows = rows_of(b);
  EXPECT_EQ(
      rows[2], "\u250c" + std::string() + [] {
        std::string s;
        for (int i = 0; i < 42; ++i) s += "\u2500";
        return s;
      }() + "\u2510");
  EXPECT_EQ(rows[3], "\u2502\u2192 1. Yes, implement this plan" + std::string(13, ' ') + "\u2502");
  EXPECT_EQ(rows[7], "\u2502Press enter to confirm or esc to cancel   \u2502");
}

}  // namespace
}  // namespace dovek_tui::plan_decision::overlay
