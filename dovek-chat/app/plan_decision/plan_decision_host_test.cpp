/*
 * Feeds keys to the plan offer of a real App and checks what they leave behind: whether the offer
 * is open, what is queued and what the composer holds. No turn is run; the tests stop at the
 * queue.
 */
#include "dovek-chat/app/plan_decision/plan_decision_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"

namespace dovek_chat::app::plan_decision {
namespace {

namespace input = dovek_tui::custom_terminal::input;
using input::Key;
using input::KeyCode;

Key ch(char32_t c, uint8_t m = 0) { return Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = m}; }
Key code(KeyCode c) { return Key{.code = c, .ch = 0, .number = 0, .modifiers = 0}; }

// Owns an App without animation, together with the runtime whose executor it uses.
struct PlanKeysTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  std::unique_ptr<App> app;
  PlanKeysTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  // The app goes first, while the runtime it was given still exists.
  ~PlanKeysTest() override { app.reset(); }
};

TEST_F(PlanKeysTest, KeysChooseAndCarryTheDecision) {
  using turn::queue::queued::PlanDecision;
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::string draft;
    bool open_after;
    std::optional<PlanDecision> queued;
    std::string composer;
  };
  // Digits move the highlight and Enter decides, so the cases with an invalid key end with Enter
  // to reveal where the highlight stayed. After '5' or '0' it is still on the first option, which
  // queues an empty body. Up on the first option must not wrap to the last, which would queue
  // nothing; Down on the fourth must not wrap to the first, which would queue a decision.
  const std::vector<Case> cases = {
      {"Enter on the first option implements without the plan",
       {code(KeyCode::Enter)},
       "",
       false,
       PlanDecision{"", false},
       ""},
      {"3 only highlights", {ch(U'3')}, "", true, std::nullopt, ""},
      {"3 then Enter clears the context with the plan",
       {ch(U'3'), code(KeyCode::Enter)},
       "",
       false,
       PlanDecision{"1. parse", true},
       ""},
      {"5 of four options does nothing", {ch(U'5'), code(KeyCode::Enter)}, "", false, PlanDecision{"", false}, ""},
      {"0 does nothing", {ch(U'0'), code(KeyCode::Enter)}, "", false, PlanDecision{"", false}, ""},
      {"Up on the first option stays",
       {code(KeyCode::Up), code(KeyCode::Enter)},
       "",
       false,
       PlanDecision{"", false},
       ""},
      {"Down past the last stops there",
       {ch(U'4'), code(KeyCode::Down), code(KeyCode::Enter)},
       "",
       false,
       std::nullopt,
       ""},
      {"Revise starts the composer",
       {ch(U'2'), code(KeyCode::Enter)},
       "",
       false,
       std::nullopt,
       std::string(kReviseStart)},
      {"Revise keeps a draft", {ch(U'2'), code(KeyCode::Enter)}, "my notes", false, std::nullopt, "my notes"},
      {"Esc closes", {code(KeyCode::Esc)}, "", false, std::nullopt, ""},
      {"Ctrl+C closes", {ch(U'c', input::mods::kCtrl)}, "", false, std::nullopt, ""},
      {"another Control key does nothing", {ch(U'x', input::mods::kCtrl)}, "", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one App, so the queue and the draft are reset before each; otherwise an
    // earlier decision would break the check for exactly one entry.
    app->input_area().queue().clear();
    app->input_area().composer().set_buffer(c.draft);
    app->overlays().open_plan_decision("1. parse");
    for (const auto& k : c.keys) handle_key(app->overlays(), app->input_area(), k);
    EXPECT_EQ((app->overlays().plan_decision() != nullptr), c.open_after);
    if (c.queued) {
      ASSERT_EQ(app->input_area().queue().size(), 1u);
      const auto* got = std::get_if<PlanDecision>(&app->input_area().queue().items().front());
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->body, c.queued->body);
      EXPECT_EQ(got->clear_context, c.queued->clear_context);
    } else {
      EXPECT_TRUE(app->input_area().queue().empty());
    }
    EXPECT_EQ(app->input_area().composer().buffer(), c.composer);
  }
}

// Whitespace counts as an empty plan, yet the decision is still queued with clear_context set and
// the body as it was, neither trimmed nor replaced.
TEST_F(PlanKeysTest, AnEmptyPlanStillClearsWithTheBarePrefix) {
  app->overlays().open_plan_decision("  \n");
  handle_key(app->overlays(), app->input_area(), ch(U'3'));
  handle_key(app->overlays(), app->input_area(), code(KeyCode::Enter));
  ASSERT_EQ(app->input_area().queue().size(), 1u);
  // std::get throws if the entry is of another kind, so a wrong entry fails the test here.
  const auto& got = std::get<turn::queue::queued::PlanDecision>(app->input_area().queue().items().front());
  EXPECT_TRUE(got.clear_context);
  EXPECT_EQ(got.body, "  \n");
}

}  // namespace
}  // namespace dovek_chat::app::plan_decision
