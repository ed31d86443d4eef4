/*
 * Checks the queue of inputs waiting for a running turn: the label given to an action, what is
 * taken back into the composer, and the rows drawn above it. The helpers build actions and reduce
 * drawn lines to plain text, so most layout checks compare strings and one test looks at colour on
 * its own. The last test replays edits to queue, steering input, width, skills and theme against
 * one cache and compares each frame with a layout made without a cache.
 */
#include "dovek-chat/app/turn/queue.h"
#include "dovek-chat/app/hosting/null_output_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "dovek-tui/theme.h"

namespace dovek_chat::app::turn::queue {
namespace {

using hosting::testing_host::text_of;
// Styles are dropped here, so two lines that differ in colour alone compare equal; a test that
// cares about colour has to look at the spans.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(text_of(l));
  return out;
}

QueuedAction prompt(std::string text) { return queued::Prompt{Submission{std::move(text), {}}}; }
// The defaults describe a picker outcome with neither text nor a particular memory action, which
// is what the generic label "(memory action)" is checked with.
QueuedAction dialog(PickerKind kind, std::string text = {}, MemoryAction m = MemoryAction::Other) {
  return queued::Dialog{PickerOutcome{kind, std::move(text), m}};
}

TEST(QueuedLabels, EveryKind) {
  // Shell is labelled by its command and not by what was typed: "! ls" shows as "ls". A model
  // choice shows its own text, while a dialog action without text gets a fixed description in
  // brackets or after a bullet.
  const std::pair<QueuedAction, std::string> cases[] = {
      {prompt("fix it"), "fix it"},
      {queued::Shell{"ls", "! ls"}, "ls"},
      {queued::Slash{"/model gpt", {}}, "/model gpt"},
      {queued::PlanDecision{"p", false}, "(plan: implementing)"},
      {queued::PlanDecision{"p", true}, "(plan: clear context and implement)"},
      {dialog(PickerKind::Fork), "(fork session)"},
      {dialog(PickerKind::Model, "mirel-large"), "mirel-large"},
      {dialog(PickerKind::SyntaxTheme), "• syntax theme selection"},
      {dialog(PickerKind::MemoryAction, {}, MemoryAction::CopyPath), "(copy memory path)"},
      {dialog(PickerKind::MemoryAction, {}, MemoryAction::Edit), "(edit memory)"},
      {dialog(PickerKind::MemoryAction), "(memory action)"},
      {dialog(PickerKind::FastMode), "(fast mode)"},
      {queued::Voice{.call = 1, .text = "hello"}, "(spoken request)"},
  };
  for (const auto& [action, want] : cases) EXPECT_EQ(label(action), want);
}

TEST(QueuedLabels, SteeringFirstThenQueueOrder) {
  QueueController q;
  q.push_back(dialog(PickerKind::Fork));
  q.push_back(prompt("fix it"));
  // The steering input is held apart from the queue and comes first, although both queued actions
  // were added before it.
  std::optional<PendingSteer> steer = PendingSteer{"steer", false};
  QueueView view{.steering = &steer, .queue = &q};
  EXPECT_EQ(queued_labels(view), (std::vector<std::string_view>{"steer", "(fork session)", "fix it"}));
  // A steering input marked to go back into the composer is no longer waiting, so its label
  // disappears and the queue's own order stays.
  steer->restore_into_composer = true;
  EXPECT_EQ(queued_labels(view), (std::vector<std::string_view>{"(fork session)", "fix it"}));
}

TEST(QueueController, TakesTheNewestTypedInputBack) {
  QueueController q;
  q.push_back(prompt("one"));
  q.push_back(prompt("two"));
  q.push_back(dialog(PickerKind::Rename));
  q.paused = true;
  // The rename dialog is the newest action but was not typed, so it is passed over and "two" comes
  // out from in front of it. The two actions left keep their order and the pause.
  EXPECT_EQ(q.take_last_input()->text, "two");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(label(q.items()[0]), "one");
  EXPECT_EQ(label(q.items()[1]), "(rename session)");
  EXPECT_TRUE(q.paused);
  EXPECT_EQ(q.take_last_input()->text, "one");
  EXPECT_FALSE(q.take_last_input());
  EXPECT_TRUE(q.paused);  // the dialog action is still queued
  QueueController single;
  // What comes back is the line as typed, "!ls", not the bare command, so it can be edited and
  // submitted again. Taking the last action also lifts the pause, as nothing is left to hold.
  single.push_back(queued::Shell{"ls", "!ls"});
  single.paused = true;
  EXPECT_EQ(single.take_last_input()->text, "!ls");
  EXPECT_FALSE(single.paused);
}

TEST(QueueLines, Headers) {
  QueueController q;
  q.push_back(prompt("next"));
  struct Case {
    bool paused, running;
    size_t tools;
    std::string header;
  };
  // A pause wins over a running indicator and waiting tools. With the indicator stopped, the two
  // waiting tools in the last row are ignored; with it running, zero tools means waiting for the
  // model, and one tool takes the singular.
  const Case cases[] = {
      {true, true, 2, "• Paused follow-up inputs — Enter to resume"},
      {false, true, 0, "• Queued · waiting for model response"},
      {false, true, 1, "• Queued · waiting for 1 tool"},
      {false, true, 2, "• Queued · waiting for 2 tools"},
      {false, false, 2, "• Queued follow-up inputs"},
  };
  for (const auto& c : cases) {
    q.paused = c.paused;
    auto lines = texts(queue_lines({.queue = &q, .indicator_running = c.running, .tools_waiting = c.tools}, 80));
    EXPECT_EQ(lines, (std::vector<std::string>{c.header, "  ↳ next", "    ↑ edit last queued"}));
  }
}

TEST(QueueLines, EmptyGivesNothing) {
  QueueController q;
  std::optional<PendingSteer> none;
  EXPECT_TRUE(queue_lines({.steering = &none, .queue = &q, .indicator_running = true}, 80).empty());
}

TEST(QueueLines, LongItemsAreCutAndCommandsHaveNoEditHint) {
  QueueController q;
  // The "\r\n" counts as one line break. Of the five lines three are shown and "…" stands for "d"
  // and "e". The edit hint appears because a typed prompt is queued, even though a dialog action
  // is last.
  q.push_back(prompt("a\r\nb\nc\nd\ne"));
  q.push_back(dialog(PickerKind::Fork));
  EXPECT_EQ(texts(queue_lines({.queue = &q}, 80)),
            (std::vector<std::string>{"• Queued follow-up inputs", "  ↳ a", "    b", "    c", "    …",
                                      "  ↳ (fork session)", "    ↑ edit last queued"}));
  QueueController commands;
  commands.push_back(dialog(PickerKind::Fork));
  // A steering input is drawn like a queued item but does not bring the edit hint, which needs
  // typed input in the queue itself.
  std::optional<PendingSteer> steer = PendingSteer{"go on", false};
  EXPECT_EQ(texts(queue_lines({.steering = &steer, .queue = &commands}, 80)),
            (std::vector<std::string>{"• Queued follow-up inputs", "  ↳ go on", "  ↳ (fork session)"}));
}

TEST(QueueLines, WrapsWithHangingIndentAndColoursSkills) {
  QueueController q;
  q.push_back(prompt("use /deploy now please"));
  std::set<std::string, std::less<>> skills{"deploy"};
  // At 16 columns "  ↳ use /deploy" takes 15, so " now" moves to the next row under the
  // four-column indent. The header and the hint are wider than 16 and still stay on one row.
  auto lines = queue_lines({.queue = &q, .skills = &skills}, 16);
  EXPECT_EQ(texts(lines), (std::vector<std::string>{"• Queued follow-up inputs", "  ↳ use /deploy", "    now please",
                                                    "    ↑ edit last queued"}));
  bool accent = false;
  // Row 1 is the item's first row, after the header. The skill must be a span of its own, slash
  // included, for its colour to be found.
  for (const auto& s : lines[1].spans)
    if (s.text == "/deploy")
      accent = s.style.fg ==
               dovek_tui::custom_terminal::buffer::Color(dovek_tui::custom_terminal::buffer::Rgb{101, 173, 219});
  EXPECT_TRUE(accent);
}

// Lines drawn with the rows kept from the frames before are those drawn afresh, whatever
// changed between the frames: items queued, served, taken back or steered, the width, the skills
// or the theme.
TEST(QueueLines, KeptRowsGiveTheLinesOfAFreshLayout) {
  using Step = std::function<void(QueueController&, std::optional<PendingSteer>&, uint16_t&,
                                  std::set<std::string, std::less<>>&)>;
  // One word of 5,000 characters with no place to break, so the layout has to split inside it at
  // every width used.
  const std::string paste(5'000, 'w');
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"queued, then served from the front",
       {[](auto& q, auto&, auto&, auto&) { q.push_back(prompt("first /deploy\nsecond line")); },
        [&](auto& q, auto&, auto&, auto&) { q.push_back(prompt(paste)); },
        [](auto& q, auto&, auto&, auto&) { q.push_back(dialog(PickerKind::Fork)); },
        [](auto& q, auto&, auto&, auto&) { (void)q.pop_front(); },
        [](auto& q, auto&, auto&, auto&) { (void)q.pop_front(); }}},
      {"taken back from the middle and the end",
       {[](auto& q, auto&, auto&, auto&) {
          // The prompt "b" is taken out from before the dialog and then put back at the head, so
          // kept rows have to follow items that changed position.
          q.push_back(prompt("a"));
          q.push_back(prompt("b"));
          q.push_back(dialog(PickerKind::Rename));
        },
        [](auto& q, auto&, auto&, auto&) { (void)q.take_last_input(); },
        [](auto& q, auto&, auto&, auto&) { q.push_front(prompt("b")); },
        [](auto& q, auto&, auto&, auto&) { (void)q.take_last_input(); }}},
      {"the same text twice and a steering input in front",
       {[](auto& q, auto&, auto&, auto&) {
          // Equal texts could be mistaken for one another when rows are reused, so the same word
          // is queued twice and then also used as the steering input.
          q.push_back(prompt("same"));
          q.push_back(prompt("same"));
        },
        [](auto&, auto& s, auto&, auto&) {
          s = PendingSteer{"same", false};
        },
        [](auto&, auto& s, auto&, auto&) { s->restore_into_composer = true; },
        [](auto&, auto& s, auto&, auto&) { s.reset(); }}},
      {"the width and the skills change",
       {[](auto& q, auto&, auto&, auto&) { q.push_back(prompt("use /deploy now please, and then the rest")); },
        [](auto&, auto&, auto& w, auto&) { w = 16; }, [](auto&, auto&, auto&, auto& k) { k.insert("deploy"); },
        [](auto&, auto&, auto& w, auto&) { w = 0; }, [](auto&, auto&, auto& w, auto&) { w = 80; }}},
      {"the theme changes",
       {[](auto& q, auto&, auto&, auto&) { q.push_back(prompt("themed")); },
        [](auto&, auto&, auto&, auto&) { dovek_tui::theme::set_override(dovek_tui::theme::Theme::Light); },
        [](auto&, auto&, auto&, auto&) { dovek_tui::theme::set_override(std::nullopt); }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueController q;
    std::optional<PendingSteer> steer;
    uint16_t width = 40;
    std::set<std::string, std::less<>> skills;
    // One cache lives through all steps of a case, so rows kept from an earlier step and wrongly
    // reused show up as a difference in a later one.
    QueueLinesCache cache;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      c.steps[i](q, steer, width, skills);
      // The view is rebuilt after the step, so it points at the state the step left behind.
      const QueueView view{.steering = &steer, .queue = &q, .indicator_running = true, .skills = &skills};
      // Twice: the second frame draws from what the first one kept.
      for (int frame = 0; frame < 2; ++frame) EXPECT_EQ(queue_lines(view, width, &cache), queue_lines(view, width));
    }
  }
}

}  // namespace
}  // namespace dovek_chat::app::turn::queue
