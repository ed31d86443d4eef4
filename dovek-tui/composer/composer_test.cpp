/*
 * Drives a Composer through scripted keys and direct calls, then checks its text, cursor, actions,
 * history, undo steps, images and pending suggestion. Scripts pass through keys() and press() into
 * handle_key, and shown() folds text and cursor into one string to compare. Steps within a test
 * often build on the state left by earlier ones, so reordering them changes what is tested, while
 * table rows each start from a fresh Composer.
 */
#include "dovek-tui/composer/composer.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "text/utf8.h"

namespace dovek_tui::composer {

namespace {

using namespace dovek_tui::composer;
using dovek_tui::custom_terminal::input::Key;
using dovek_tui::custom_terminal::input::KeyCode;
namespace mods = dovek_tui::custom_terminal::input::mods;

// Keys written as text: plain characters, and <Name> or <C-x>/<A-x>/<S-Name>/<C-S-x> for the rest.
std::vector<Key> keys(std::string_view script) {
  static const std::map<std::string, KeyCode, std::less<>> named = {
      {"Enter", KeyCode::Enter}, {"BS", KeyCode::Backspace}, {"Del", KeyCode::Delete}, {"Left", KeyCode::Left},
      {"Right", KeyCode::Right}, {"Up", KeyCode::Up},        {"Down", KeyCode::Down},  {"Home", KeyCode::Home},
      {"End", KeyCode::End},     {"Tab", KeyCode::Tab}};
  std::vector<Key> out;
  for (size_t i = 0; i < script.size();) {
    // A '<' opens a key name only if a '>' follows somewhere and is not the very next character;
    // otherwise it is typed as itself.
    if (script[i] == '<' && script.find('>', i) != std::string_view::npos && i + 1 < script.size() &&
        script[i + 1] != '>') {
      size_t close = script.find('>', i);
      std::string_view body = script.substr(i + 1, close - i - 1);
      uint8_t m = 0;
      // Modifiers are peeled off two characters at a time while more than two remain, so "C-S--"
      // loses "C-" and "S-" and leaves the key "-". A prefix letter other than C or A counts as
      // Shift.
      while (body.size() > 2 && body[1] == '-') {
        m |= body[0] == 'C' ? mods::kCtrl : body[0] == 'A' ? mods::kAlt : mods::kShift;
        body.remove_prefix(2);
      }
      // A body that is no known name stands for its first byte alone, so a key with modifiers must
      // be ASCII here; plain characters are decoded as UTF-8 below.
      if (auto it = named.find(body); it != named.end()) out.push_back(Key{.code = it->second, .modifiers = m});
      else out.push_back(Key{.code = KeyCode::Char, .ch = static_cast<char32_t>(body[0]), .modifiers = m});
      i = close + 1;
    } else {
      auto d = dovek_text::decode(script, i);
      out.push_back(Key{.code = KeyCode::Char, .ch = d.c});
      i += d.len;
    }
  }
  return out;
}

// Returns one action per key, in order, so back() is the answer to the last key of the script.
std::vector<ComposerAction> press(Composer& c, std::string_view script) {
  std::vector<ComposerAction> out;
  for (const auto& k : keys(script)) out.push_back(c.handle_key(k));
  return out;
}

// "|" marks the cursor.
std::string shown(const Composer& c) {
  std::string s = c.buffer();
  s.insert(c.cursor(), "|");
  return s;
}

// Kills in a row join in text order, whichever way they run: Ctrl-W twice on "one two" takes
// "two", then "one ", and Ctrl-Y brings back "one two". Ctrl-K at the end of a line takes the line
// feed itself, so "a|bx\ncd" killed twice leaves "a|cd" and the yank restores "bx\n".
TEST(ComposerKeys, EditingTable) {
  // Undo goes by runs, not keys: "ab cd" falls into "ab", the blank and "cd", so one undo leaves
  // "ab ", two "ab" and three nothing. Two backspaces in a row form one step, but a Left between
  // them splits the run, and then undo restores only the last deleted character.
  struct Case {
    std::string_view keys;
    std::string_view expect;  // text with "|" at the cursor
  } cases[] = {
      {"abc", "abc|"},
      {"abc<Left><Left>X", "aX|bc"},
      {"héllo<Left><BS>", "hél|o"},
      {"abc<Home>X<End>Y", "XabcY|"},
      {"ab<Del>", "ab|"},
      {"abc<Home><Del>", "|bc"},
      {"<BS><Left>", "|"},
      {"one two<C-w>", "one |"},
      {"one two<C-w><C-w><C-y>", "one two|"},
      {"one two three<A-b><A-b>", "one |two three"},
      {"one two three<Home><A-f>", "one| two three"},
      {"one two<C-Left>X", "one X|two"},
      {"one two<Home><C-Right><C-Right>", "one two|"},
      {"ab<S-Enter>cd<Up><C-k>", "ab|cd"},
      {"abx<S-Enter>cd<Up><Left><C-k>", "a|\ncd"},
      {"abx<S-Enter>cd<Up><Left><C-k><C-k>", "a|cd"},
      {"abx<S-Enter>cd<Up><Left><C-k><C-k><C-y>", "abx\n|cd"},
      {"ab<S-Enter>cd<C-u>", "ab\n|"},
      {"ab<S-Enter>cd<C-u><C-u>", "ab|"},
      {"ab<A-Enter>cd<C-a>", "ab\n|cd"},
      {"ab<A-Enter>cd<Up><C-e>", "ab|\ncd"},
      {"abcd<S-Enter>x<Up>", "a|bcd\nx"},
      {"ab<S-Enter>wxyz<Up><Down>", "ab\nwx|yz"},
      {"ab<C-j>cd", "ab\ncd|"},
      {"ab<C-J>cd<C-7>", "ab\n|"},
      {"ab<C-j><C-7>", "ab|"},
      {"one two<Home><A-d>", "| two"},
      {"one two<Home><A-Del><A-Del>", "|"},
      {"one two<A-BS>", "one |"},
      {"ab cd<C-7><C-7>", "ab|"},
      {"ab cd<C-_><C-_><C-_>", "|"},
      {"ab cd<C-S-->", "ab |"},
      {"abc<BS><BS><C-7>", "abc|"},
      {"abc<BS><Left><BS><C-7>", "a|b"},
      {"<C-x><A-z><Tab>", "|"},
      {"x<C-d>", "x|"},
      {"日本<Left>語", "日語|本"},
  };
  for (const auto& c : cases) {
    // A new Composer for each row keeps kill buffer and undo steps from leaking into the next. No
    // layout is asked for either, so Up, Down and Ctrl-U work on logical lines here.
    Composer comp;
    press(comp, c.keys);
    EXPECT_EQ(shown(comp), c.expect) << c.keys;
  }
}

TEST(ComposerKeys, ActionsOfEnterCtrlCAndCtrlD) {
  Composer c;
  EXPECT_TRUE(std::holds_alternative<action::EndOfInput>(press(c, "<C-d>")[0]));
  EXPECT_TRUE(std::holds_alternative<action::Interrupt>(press(c, "<C-c>")[0]));
  // Enter on blanks alone empties the text but submits nothing and leaves no history entry.
  auto blank = press(c, "   <Enter>");
  EXPECT_TRUE(std::holds_alternative<action::Handled>(blank.back()));
  EXPECT_EQ(c.buffer(), "");
  EXPECT_TRUE(c.history().empty());
  EXPECT_TRUE(std::holds_alternative<action::Handled>(press(c, "ab<C-j>").back()));
  // Ctrl-J added a line feed instead of submitting, so "ab\n" is still there and must go before
  // the next submission is typed.
  c.clear();
  auto two = press(c, "ab<S-Enter>cd<Enter>");
  ASSERT_TRUE(std::holds_alternative<action::Submit>(two.back()));
  EXPECT_EQ(std::get<action::Submit>(two.back()).submission.text, "ab\ncd");
  EXPECT_EQ(c.history(), std::vector<std::string>{"ab\ncd"});
  // Submitting also drops the undo steps, so undo can't bring a sent text back.
  EXPECT_EQ(c.undo_depth(), 0u);
}

TEST(ComposerLayout, LinesHeightAndCursor) {
  // Cursor pairs are row, then column in cells: "日本語" at width 4 puts two double-width characters
  // on the first line, and the cursor ends at {1, 2}. Width 0 lays out like width 1, and an empty
  // text still has one line.
  struct Case {
    std::string_view text;
    uint16_t width;
    std::vector<std::string_view> lines;
    std::pair<uint16_t, uint16_t> cursor;  // cursor at the end
  } cases[] = {
      {"", 10, {""}, {0, 0}},
      {"abc\n", 10, {"abc", ""}, {1, 0}},
      {"ab", 0, {"a", "b"}, {1, 1}},
      {"hello world", 6, {"hello ", "world"}, {1, 5}},
      {"hi  \nthere", 10, {"hi  ", "there"}, {1, 5}},
      {"日本語", 4, {"日本", "語"}, {1, 2}},
  };
  for (const auto& c : cases) {
    Composer comp;
    comp.set_buffer(std::string(c.text));
    EXPECT_EQ(comp.wrapped_lines(c.width), c.lines) << c.text;
    EXPECT_EQ(comp.desired_height(c.width), c.lines.size()) << c.text;
    EXPECT_EQ(comp.cursor_display_pos(c.width), c.cursor) << c.text;
  }
}

TEST(ComposerLayout, VerticalMovementAndCtrlUFollowDisplayLinesOnceLaidOut) {
  Composer c;
  c.set_history({"old"});
  c.set_buffer("hello world");
  (void)c.desired_height(6);
  // At width 6 the lines are "hello " and "world", so the cursor goes from row 1, column 5 to the
  // same column of row 0, byte 5.
  press(c, "<Up>");
  EXPECT_EQ(shown(c), "hello| world");
  press(c, "<C-e><C-u>");  // Ctrl-E: end of the logical line; Ctrl-U: start of its display line
  EXPECT_EQ(shown(c), "hello |");
  press(c, "<Up><Up>");
  EXPECT_EQ(c.buffer(), "old");  // Up on the first display line goes to history
}

TEST(ComposerHistory, BrowseEditAndReturnToDraft) {
  Composer c;
  c.set_history({"first", "second"});
  press(c, "dra");
  press(c, "<Up>");
  EXPECT_EQ(shown(c), "second|");
  press(c, "<Up>");
  EXPECT_EQ(shown(c), "first|");
  press(c, "<Up>");
  EXPECT_EQ(shown(c), "first|");
  EXPECT_EQ(c.history_index(), 0u);
  // The edit changes only the recalled copy: moving on drops "firstX", and the stored entry stays
  // "first".
  press(c, "X<Down>");
  EXPECT_EQ(shown(c), "second|");
  EXPECT_EQ(c.history()[0], "first");
  press(c, "<Down>");
  EXPECT_EQ(shown(c), "dra|");
  EXPECT_FALSE(c.history_index());
  // Going back to the draft was itself an undo step, so undoing it returns to the entry shown
  // before.
  press(c, "<C-7>");
  EXPECT_EQ(c.buffer(), "second");
  press(c, "<Down><Down>");  // undo brought browsing back with its saved draft
  EXPECT_EQ(c.buffer(), "dra");
}

// A draft's images wait while history is browsed and come back with the draft; a recalled text
// holds none of them.
TEST(ComposerHistory, ADraftKeepsItsImagesAcrossBrowsing) {
  Composer c;
  c.set_history({"older", "newest"});
  press(c, "see ");
  c.attach_image("/a.png", "image/png");
  press(c, "now");
  press(c, "<Up>");
  EXPECT_EQ(shown(c), "newest|");
  EXPECT_TRUE(c.attachments().empty());
  EXPECT_TRUE(c.placeholders().empty());
  press(c, "<Up><Down><Down>");
  EXPECT_EQ(shown(c), "see [Image #1] now|");
  ASSERT_EQ(c.attachments().size(), 1u);
  EXPECT_EQ(c.attachments()[0].path, "/a.png");
  // The range covers the label's 10 bytes and the blank added after it: 4 + 11 = 15.
  EXPECT_EQ(c.placeholders(), (std::vector<text::ByteRange>{{4, 15}}));
  // Undo takes browsing back with the images still waiting.
  press(c, "<C-7><Down>");
  ASSERT_EQ(c.attachments().size(), 1u);
  auto sent = c.submit();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, "see now");
  ASSERT_EQ(sent->attachments.size(), 1u);
  EXPECT_EQ(sent->attachments[0].path, "/a.png");
  // A recalled text is sent as it is, without the images of the draft left behind.
  c.attach_image("/b.png", "image/png");
  // History kept the sent text with its label still in it. Recalled, that label is ordinary text
  // with no image behind it, so submitting does not cut it out.
  press(c, "<Up>");
  sent = c.submit();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->text, "see [Image #1] now");
  EXPECT_TRUE(sent->attachments.empty());
  EXPECT_TRUE(c.attachments().empty());
  // Submitting ended the browsing and dropped the waiting draft, so Down has nothing to restore.
  press(c, "<Down>");
  EXPECT_EQ(c.buffer(), "");
}

TEST(ComposerUndo, RingHoldsTheLatestHundredSteps) {
  Composer c;
  // Each insert_str call is an undo step of its own, unlike typed characters, so 150 calls
  // overfill the ring: the oldest 50 steps are lost and 100 undos stop at 50 characters.
  for (int i = 0; i < 150; ++i) c.insert_str("x");
  for (int i = 0; i < 100; ++i) c.undo();
  EXPECT_EQ(c.buffer(), std::string(50, 'x'));
  c.undo();
  EXPECT_EQ(c.buffer(), std::string(50, 'x'));
}

TEST(ComposerUndo, WholeBufferReplacements) {
  Composer c;
  press(c, "abc");
  // set_buffer leaves no way back to "abc", whereas replace_buffer_undoable below adds a step.
  c.set_buffer("new");
  c.undo();
  EXPECT_EQ(c.buffer(), "new");
  c.replace_buffer_undoable("edited");
  c.undo();
  EXPECT_EQ(c.buffer(), "new");
  c.set_buffer("   ");
  // Blank text is cleared without being remembered, yet the clearing can be undone.
  EXPECT_EQ(c.clear_and_remember(), std::nullopt);
  EXPECT_EQ(c.buffer(), "");
  c.undo();
  EXPECT_EQ(c.buffer(), "   ");
  c.set_buffer("!ls");
  EXPECT_EQ(c.clear_and_remember(), "!ls");
  EXPECT_EQ(c.history().back(), "!ls");
  EXPECT_FALSE(c.discard_input());
  c.set_buffer("x");
  EXPECT_TRUE(c.discard_input());
  EXPECT_EQ(c.buffer(), "");
}

TEST(ComposerAttachments, PlaceholdersRenumberAndSubmit) {
  Composer c;
  press(c, "look ");
  c.attach_image("/a.png", "image/png");
  c.attach_image("/b.png", "image/png");
  press(c, "here");
  EXPECT_EQ(c.buffer(), "look [Image #1] [Image #2] here");
  // Backspace at the end of the first placeholder removes it; the second becomes #1.
  c.set_cursor(16);
  press(c, "<BS>");
  // The first placeholder covered bytes 5 to 16, blank included, and went as a whole together with
  // its attachment. The second moved down to byte 5, and both its label in the text and the one in
  // its attachment were rewritten.
  EXPECT_EQ(shown(c), "look |[Image #1] here");
  ASSERT_EQ(c.attachments().size(), 1u);
  EXPECT_EQ(c.attachments()[0].path, "/b.png");
  EXPECT_EQ(c.attachments()[0].label, "[Image #1]");
  // Typing strictly inside a placeholder lands after its space.
  c.set_cursor(8);
  press(c, "Z");
  // Byte 8 lies inside the range 5 to 16, so the character goes in at 16.
  EXPECT_EQ(shown(c), "look [Image #1] Z|here");
  auto s = c.submit();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "look Zhere");
  EXPECT_EQ(s->attachments.size(), 1u);
  EXPECT_EQ(c.history().back(), "look [Image #1] Zhere");
}

TEST(ComposerAttachments, PlaceholderBetweenWordsCollapsesTheBlank) {
  Composer c;
  press(c, "one ");
  c.attach_image("/x.png", "image/png");
  press(c, " two");
  auto s = c.submit();
  ASSERT_TRUE(s);
  // Cutting the placeholder and its own blank out of "one [Image #1]  two" would leave two blanks
  // side by side; they become one.
  EXPECT_EQ(s->text, "one two");
  EXPECT_EQ(s->attachments[0].label, "[Image #1]");
}

TEST(ComposerAttachments, RangeEditsAbsorbWholePlaceholders) {
  Composer c;
  press(c, "ab ");
  c.attach_image("/x.png", "image/png");
  press(c, "cd");
  // Replacing from the middle of the placeholder takes all of it.
  c.replace_range(8, 10, "R");
  // The placeholder spans bytes 3 to 14, so the range 8 to 10 grows to cover it before "R" goes
  // in.
  EXPECT_EQ(shown(c), "ab R|cd");
  EXPECT_TRUE(c.attachments().empty());
  c.undo();
  // A kill over a placeholder leaves the kill buffer alone.
  press(c, "<Home>ab<C-k>");
  EXPECT_EQ(c.buffer(), "ab");
  c.set_cursor(2);
  press(c, "<C-y>");
  EXPECT_EQ(c.buffer(), "ab");  // the kill buffer stayed empty
  c.set_buffer("xy");
  // This kill puts "xy" in the kill buffer; the next one, over a placeholder, must not replace it,
  // so the yank gives "xy" again.
  press(c, "<Home><C-k>");
  c.attach_image("/x.png", "image/png");
  press(c, "<Home><C-k><C-y>");
  EXPECT_EQ(c.buffer(), "xy");
}

TEST(ComposerAttachments, RestoreSubmitAppendsPlaceholders) {
  Composer c;
  // The labels that come with the submission are not kept: #7 and #9 are numbered afresh from 1,
  // and a blank separates the text from the first one.
  c.restore_submit(Submission{
      .text = "see", .attachments = {{"/a.png", "[Image #7]", "image/png"}, {"/b.jpg", "[Image #9]", "image/jpeg"}}});
  EXPECT_EQ(c.buffer(), "see [Image #1] [Image #2] ");
  EXPECT_EQ(c.attachments()[1].mime_type, "image/jpeg");
  EXPECT_EQ(c.undo_depth(), 0u);
}

// Text from outside the keyboard (the external editor, a recalled earlier message or history
// entry, a suggestion, a completion, a restored submission) holds no terminal control once in the
// composer: the text is drawn without them, so the cursor would stand past what is shown, a cut
// sequence would hide what is typed after it, and the model would get what the user never saw.
// Line ends become line feeds; line feeds and tabs stay.
TEST(ComposerText, EveryWayInLeavesTerminalControlsOut) {
  using namespace std::string_view_literals;
  // Every way in is tried with every input, each time on an empty composer, so one set of expected
  // texts serves them all.
  struct Way {
    std::string_view name;
    std::function<void(Composer&, std::string)> put;
  } ways[] = {
      {"set_buffer", [](Composer& c, std::string t) { c.set_buffer(std::move(t)); }},
      {"replace_buffer_undoable", [](Composer& c, std::string t) { c.replace_buffer_undoable(std::move(t)); }},
      {"insert_str", [](Composer& c, std::string t) { c.insert_str(t); }},
      {"replace_range", [](Composer& c, std::string t) { c.replace_range(0, 0, t); }},
      {"restore_submit",
       [](Composer& c, std::string t) {
         c.restore_submit(Submission{std::move(t), {}});
       }},
      {"history",
       [](Composer& c, std::string t) {
         c.set_history({std::move(t)});
         c.history_previous();
       }},
  };
  // Sequences vanish whole, an unfinished one included, while a byte that is not valid UTF-8
  // becomes U+FFFD. The input with a NUL is a string_view literal because a plain one would end at
  // the NUL, and it is split after \x9b so the '2' isn't read as part of the hex escape.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a\x1b[31mb\x1b[0m", "ab"},
      {"x\x1b]0;title\x07y", "xy"},
      {"c1\xc2\x9b"
       "2Jz nul\0x del\x7f"sv,
       "c1z nulx del"},
      {"lone\x1b", "lone"},
      {"half\x1b[", "half"},
      {"bad\xff utf", "bad\xef\xbf\xbd utf"},
      {"one\ttab\r\ntwo\rthree", "one\ttab\ntwo\nthree"},
  };
  for (const auto& way : ways)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + testing::PrintToString(std::string(c.in)));
      Composer composer;
      way.put(composer, std::string(c.in));
      EXPECT_EQ(composer.buffer(), c.want);
      EXPECT_EQ(composer.cursor(), composer.buffer().size());
    }
  // Typed after a cut sequence, a character shows where the cursor stood.
  Composer composer;
  composer.replace_buffer_undoable("half\x1b[");
  // Had the two bytes of the cut sequence stayed, Left would have stepped over '[' only, and Z
  // would have landed after "half".
  for (const auto& k : keys("<Left>Z")) composer.handle_key(k);
  EXPECT_EQ(composer.buffer(), "halZf");
}

TEST(ComposerSuggestion, StoredOnlyForTheMatchingLiveRequest) {
  Composer c;
  // Both functions of the token share this flag, so the test sees a cancellation made by the
  // composer, and the composer sees it when a late answer comes in.
  auto cancelled = std::make_shared<bool>(false);
  const SuggestionCancel token{.cancel = [cancelled] { *cancelled = true; },
                               .is_cancelled = [cancelled] { return *cancelled; }};
  c.set_pending_suggestion(PendingSuggestion{.session_id = "s", .turn_id = "t", .request_id = 3, .token = token});
  // Session and turn match but the request number does not, so the answer is ignored and the
  // pending entry stays.
  c.apply_suggestion("s", "t", 4, "nope");
  EXPECT_FALSE(c.pending_suggestion()->text);
  c.apply_suggestion("s", "t", 3, "run the tests");
  EXPECT_EQ(c.pending_suggestion()->text, "run the tests");
  // An answer without text removes the pending entry, so even the text stored just before is gone.
  c.apply_suggestion("s", "t", 3, std::nullopt);
  EXPECT_FALSE(c.pending_suggestion());
  c.set_pending_suggestion(PendingSuggestion{.session_id = "s", .turn_id = "t", .request_id = 5, .token = token});
  press(c, "x");  // an edit cancels the request
  EXPECT_TRUE(*cancelled);
  // The edit left the entry pending but cancelled, so a fully matching answer is still refused.
  c.apply_suggestion("s", "t", 5, "late");
  EXPECT_FALSE(c.pending_suggestion()->text);
}

}  // namespace

}  // namespace dovek_tui::composer
