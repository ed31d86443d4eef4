/*
 * Drives the overlay key by key and checks the returned outcome, the current question and the note
 * text. The key tests start from the same three questions, and a Submit is flattened into a plain
 * map so that a whole set of answers compares at once. The countdown test passes fixed time points
 * for both the opening and the current moment, so it needs no waiting. The last test compares
 * every drawn row.
 */
#include "dovek-tui/request_user_input.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::request_user_input {
namespace {

namespace v1 = dovek_protocol::v1;
using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;
using std::chrono::seconds;

// The texts are derived from the id and the labels, so a drawn row can be predicted: the label
// "red" gets the description "red it".
v1::UserInputQuestion question(std::string id, std::vector<std::string> labels, bool other = false) {
  v1::UserInputQuestion q;
  q.id = id;
  q.header = "Q " + id;
  q.question = "Which one for " + id + "?";
  q.is_other = other;
  for (auto& l : labels) q.options.push_back(v1::UserInputOption{.label = l, .description = l + " it"});
  return q;
}

// One question of each shape: options alone, options plus the extra "None of the above" entry, and
// no options, where a note is the sole answer.
dovek_tui::display::user_input::Questions three() {
  return {.auto_resolution_ms = std::nullopt,
          .questions = {question("a", {"red", "green", "blue"}), question("b", {"x", "y"}, /*other=*/true),
                        question("c", {})}};
}

// An outcome other than Submit gives an empty map, so a match with a non-empty expected map also
// proves that the key submitted.
std::map<std::string, std::vector<std::string>> answers_of(const Outcome& o) {
  std::map<std::string, std::vector<std::string>> out;
  const auto* s = std::get_if<Submit>(&o);
  if (!s) return out;
  for (const auto& [id, a] : s->answers.answers) out[id] = a.answers;
  return out;
}

TEST(RequestUserInput, EnterWalksTheUnvisitedQuestionsThenSubmits) {
  RequestUserInputOverlay o(three(), 60);
  // The cursor starts on "red", so Down and then Enter answers "green".
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Down))));
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Enter))));
  EXPECT_EQ(o.current(), 1u);
  // 3 is "None of the above" on the second question: picked and moved on in one step.
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(ch(U'3'))));
  EXPECT_EQ(o.current(), 2u);
  // A letter starts a note; the question without options answers with the note only.
  for (char32_t c : {U'n', U'o', U' ', U' '}) o.handle_key(ch(c));
  EXPECT_TRUE(o.notes_mode());
  // The note keeps its trailing spaces while it is edited; they are dropped when the answer is
  // built, which gives "user_note: no".
  EXPECT_EQ(o.note(2), "no  ");
  EXPECT_EQ(answers_of(o.handle_key(key(KeyCode::Enter))),
            (std::map<std::string, std::vector<std::string>>{
                {"a", {"green"}}, {"b", {"None of the above"}}, {"c", {"user_note: no"}}}));
}

// The note is full once it holds 500 characters (counted as characters, not bytes); only then,
// and only in notes mode, does a typed character change nothing.
TEST(RequestUserInput, NoteFullOnlyInNotesModeAtTheLimit) {
  struct Case {
    const char* name;
    std::u32string typed;
    bool leave_notes;
    bool full;
  };
  // The first typed letter opens the note and is also its first character, so 500 letters give
  // exactly 500 characters. The accented letter takes two bytes in UTF-8: a limit counted in bytes
  // would stop that note at 250.
  const Case cases[] = {
      {"empty note", U"n", false, false},
      {"one short of the limit", std::u32string(kMaxNoteChars - 1, U'x'), false, false},
      {"at the limit", std::u32string(kMaxNoteChars, U'x'), false, true},
      {"wide characters at the limit", std::u32string(kMaxNoteChars, U'\u00e9'), false, true},
      {"full but out of notes mode", std::u32string(kMaxNoteChars, U'x'), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestUserInputOverlay o(three(), 60);
    ASSERT_FALSE(o.note_full());
    for (char32_t t : c.typed) o.handle_key(ch(t));
    if (c.leave_notes) o.handle_key(key(KeyCode::Esc));
    EXPECT_EQ(o.note_full(), c.full);
    const std::string before = o.note(0);
    o.handle_key(ch(U'y'));
    // The note is compared only in the full cases; in "one short of the limit" the extra letter
    // still fits.
    if (c.full) {
      EXPECT_EQ(o.note(0), before);
    }
  }
}

TEST(RequestUserInput, NotesEscCancelInterruptAndNavigation) {
  RequestUserInputOverlay o(three(), 60);
  o.handle_key(ch(U'z'));
  EXPECT_TRUE(o.notes_mode());
  // In notes mode "j" is text: the note becomes "zj", and Backspace takes it back to "z".
  o.handle_key(ch(U'j'));
  o.handle_key(key(KeyCode::Backspace));
  EXPECT_EQ(o.note(0), "z");
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Esc))));
  EXPECT_FALSE(o.notes_mode());
  // A note of spaces adds nothing.
  o.handle_key(key(KeyCode::Tab));
  // This empties the note kept from before Esc, so that it holds a single space when Tab leaves
  // it.
  o.handle_key(key(KeyCode::Backspace));
  o.handle_key(ch(U' '));
  o.handle_key(key(KeyCode::Tab));
  // Three steps forward from question 0 of three: the last one stays on question 2 and does not
  // wrap round.
  o.handle_key(ch(U'n', mods::kCtrl));
  o.handle_key(ch(U'n', mods::kCtrl));
  o.handle_key(ch(U'n', mods::kCtrl));
  EXPECT_EQ(o.current(), 2u);
  // Moving past a question with ctrl-n answers it with the option under the cursor, here the
  // first. The question with neither options nor a note still appears, with an empty list.
  EXPECT_EQ(answers_of(o.handle_key(key(KeyCode::Enter))),
            (std::map<std::string, std::vector<std::string>>{{"a", {"red"}}, {"b", {"x"}}, {"c", {}}}));
  EXPECT_TRUE(std::holds_alternative<Cancel>(o.handle_key(key(KeyCode::Esc))));
  EXPECT_TRUE(std::holds_alternative<Interrupt>(o.handle_key(ch(U'c', mods::kCtrl))));
}

// Esc with Control held neither cancels nor leaves the notes; a plain Esc does both in turn.
TEST(RequestUserInput, EscWithControlDoesNothing) {
  RequestUserInputOverlay o(three(), 60);
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Esc, mods::kCtrl))));
  o.handle_key(ch(U'z'));
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Esc, mods::kCtrl))));
  EXPECT_TRUE(o.notes_mode());
  EXPECT_TRUE(std::holds_alternative<Continue>(o.handle_key(key(KeyCode::Esc))));
  EXPECT_FALSE(o.notes_mode());
  // Shift does not block Esc the way Control does.
  EXPECT_TRUE(std::holds_alternative<Cancel>(o.handle_key(key(KeyCode::Esc, mods::kShift))));
}

TEST(RequestUserInput, CountdownShowsInTheLastMinuteUntilAKey) {
  const auto t0 = MonoClock::time_point(seconds(1000));
  RequestUserInputOverlay o({.auto_resolution_ms = 90000, .questions = {question("a", {"x"})}}, 60, t0);
  // An empty second header line has no spans and reads as "", which stands for a hidden countdown.
  auto second = [&](MonoClock::duration after) {
    auto lines = o.header_lines(t0 + after);
    return lines.at(1).spans.empty() ? std::string() : lines.at(1).spans[0].text;
  };
  // With a window of 90 s, 61 s are left here and nothing shows; one second later exactly 60 s are
  // left and the text appears. Parts of a second round up: at 30.5 s the remaining 59.5 s still
  // read "1m 00s".
  EXPECT_EQ(second(seconds(29)), "");
  EXPECT_EQ(second(seconds(30)), "  auto-resolves in 1m 00s");
  EXPECT_EQ(second(std::chrono::milliseconds(30500)), "  auto-resolves in 1m 00s");
  EXPECT_EQ(second(seconds(31)), "  auto-resolves in 59s");
  EXPECT_EQ(second(seconds(89)), "  auto-resolves in 1s");
  EXPECT_FALSE(o.auto_resolve_due(t0 + seconds(89)));
  // The end itself counts as due.
  EXPECT_TRUE(o.auto_resolve_due(t0 + seconds(90)));
  // The list has a single option, so Down cannot change the choice, yet it counts as a key press
  // and stops the window for good.
  o.handle_key(key(KeyCode::Down));
  EXPECT_EQ(second(seconds(60)), "");
  EXPECT_FALSE(o.auto_resolve_due(t0 + seconds(200)));
}

TEST(RequestUserInput, Drawing) {
  RequestUserInputOverlay o(three(), 40);
  // The text is wrapped for 40 columns, but the buffer is 80 wide so that the hint, 70 columns
  // with its leading space, fits on its row.
  Buffer b(Rect{.x = 0, .y = 0, .width = 80, .height = o.height()});
  o.render(b.area(), b);
  const auto rows = rows_of(b);
  EXPECT_EQ(rows, (std::vector<std::string>{"", "\u2022 Q a (1/3)  0/3 answered", "Which one for a?", "",
                                            " \u2192 1. red       red it", "   2. green     green it",
                                            "   3. blue      blue it", " " + std::string(kHint), ""}));
}

}  // namespace
}  // namespace dovek_tui::request_user_input
