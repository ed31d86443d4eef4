/*
 * Drives a Pager through key presses and checks its scroll position, its selected match and
 * message, and the cells it paints. The drawn helper renders once before any key is sent, because
 * the page size that scrolling and jumps depend on comes from the drawing area. Search tests press
 * / first and then type the query one key at a time, so the search runs again after every
 * character. The expected numbers follow from the page height and line count each test picks.
 */
#include "dovek-tui/pager.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::pager {
namespace {

using custom_terminal::input::KeyCode;
namespace mods = custom_terminal::input::mods;
using overlay_testing::ch;
using overlay_testing::key;
using overlay_testing::rows_of;

std::vector<Line> numbered(size_t n) {
  std::vector<Line> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(Line::raw("line " + std::to_string(i)));
  return lines;
}

// A pager drawn at a height of page + 3 rows, so that its page is set.
Pager drawn(std::vector<Line> lines, uint16_t page, std::vector<UserMessageAnchor> anchors = {}) {
  Pager p(std::move(lines), std::move(anchors), {Span{.text = "q quit", .style = {}}}, std::string("Transcript"));
  Buffer b(Rect{.x = 0, .y = 0, .width = 40, .height = static_cast<uint16_t>(page + 3)});
  p.render(b.area(), b);
  return p;
}

// Sends one key per byte, so it suits ASCII only. The pager must already be in typing mode, or the
// letters act as commands.
void type(Pager& p, std::string_view s) {
  for (char c : s) p.handle_key(ch(static_cast<char32_t>(c)));
}

TEST(Pager, SearchFoldsAsciiCaseOnly) {
  Pager p = drawn({Line::raw("Word word WORD"), Line::raw("\u00e9t\u00e9"), Line::raw("\u00c9T\u00c9")}, 5);
  p.handle_key(ch(U'/'));
  type(p, "Word");
  EXPECT_EQ(p.matches().size(), 3u);
  // Esc during typing clears the query and leaves typing mode, so the next / opens a fresh search.
  p.handle_key(key(KeyCode::Esc));
  p.handle_key(ch(U'/'));
  p.handle_key(ch(U'\u00e9'));
  ASSERT_EQ(p.matches().size(), 2u);
  EXPECT_EQ(p.matches()[0].line, 1u);
  EXPECT_EQ(p.matches()[1].line, 1u);
}

TEST(Pager, SearchSelectsTheFirstMatchBelowTheScrollAndItsAnchor) {
  auto lines = numbered(60);
  lines[5] = Line::raw("needle five");
  lines[40] = Line::raw("needle forty");
  Pager p = drawn(std::move(lines), 20,
                  {UserMessageAnchor{.start = 0, .end = 10}, UserMessageAnchor{.start = 38, .end = 42}});
  for (int i = 0; i < 10; ++i) p.handle_key(key(KeyCode::Down));
  ASSERT_EQ(p.scroll(), 10u);
  p.handle_key(ch(U'/'));
  type(p, "needle");
  p.handle_key(key(KeyCode::Enter));
  EXPECT_EQ(p.current(), 1u);
  EXPECT_EQ(p.scroll(), 21u);
  EXPECT_EQ(p.anchor(), 1u);
  // n wraps to the first match, N back to the last.
  p.handle_key(ch(U'n'));
  EXPECT_EQ(p.current(), 0u);
  EXPECT_EQ(p.scroll(), 5u);
  EXPECT_EQ(p.anchor(), 0u);
  p.handle_key(ch(U'N'));
  EXPECT_EQ(p.current(), 1u);
  // Left goes back to the first anchor and brings it into view.
  p.handle_key(key(KeyCode::Left));
  EXPECT_EQ(p.anchor(), 0u);
  EXPECT_EQ(p.scroll(), 0u);
}

TEST(Pager, EscClearsTheQueryThenCloses) {
  Pager p = drawn(numbered(5), 5);
  p.handle_key(ch(U'/'));
  type(p, "line");
  p.handle_key(key(KeyCode::Enter));
  // Enter left the query in place, so this Esc clears it and only the next one closes the pager.
  EXPECT_FALSE(p.handle_key(key(KeyCode::Esc)));
  EXPECT_TRUE(p.query().empty());
  EXPECT_TRUE(p.handle_key(key(KeyCode::Esc)));
  EXPECT_TRUE(drawn(numbered(5), 5).handle_key(ch(U't', mods::kCtrl)));
  EXPECT_TRUE(drawn(numbered(5), 5).handle_key(ch(U'q')));
}

TEST(Pager, ScrollKeys) {
  struct Case {
    std::vector<custom_terminal::input::Key> keys;
    size_t scroll;
  };
  // With 100 lines and a page of 21 the furthest scroll is 79. Half a page is 21 / 2 = 10, so
  // Ctrl+U from the end gives 69; four pages down would be 84 and stop at 79.
  const std::vector<Case> cases = {
      {{ch(U'd', mods::kCtrl)}, 10},
      {{key(KeyCode::PageDown), key(KeyCode::PageDown)}, 42},
      {{key(KeyCode::PageDown), key(KeyCode::PageDown), key(KeyCode::PageDown), key(KeyCode::PageDown)}, 79},
      {{key(KeyCode::End), ch(U'u', mods::kCtrl)}, 69},
      {{ch(U'G'), ch(U'b')}, 58},
      {{ch(U' '), ch(U'j'), ch(U'k'), ch(U'k')}, 20},
      {{ch(U'f'), ch(U'g')}, 0},
  };
  for (const auto& c : cases) {
    Pager p = drawn(numbered(100), 21);
    for (const auto& k : c.keys) EXPECT_FALSE(p.handle_key(k));
    EXPECT_EQ(p.scroll(), c.scroll);
  }
}

// Which columns of the first content row are reversed, as a string of '#' and '.'.
std::string reversed_columns(std::string line, std::string_view query, uint16_t width) {
  std::vector<Line> lines;
  lines.push_back(Line::raw(std::move(line)));
  Pager p = drawn(std::move(lines), 1);
  p.handle_key(ch(U'/'));
  type(p, query);
  // A height of 4 leaves one content row after the three fixed ones, and that row is y = 1.
  Buffer b(Rect{.x = 0, .y = 0, .width = width, .height = 4});
  p.render(b.area(), b);
  std::string out;
  for (uint16_t x = 0; x < width; ++x)
    out += b.at(x, 1).modifiers & custom_terminal::buffer::modifier::kReversed ? '#' : '.';
  return out;
}

TEST(Pager, MatchesAreHighlightedAtTheirColumns) {
  struct Case {
    std::string line;
    std::string_view query;
    std::string columns;
  };
  // Columns differ from both bytes and characters here: wide characters take two columns, while
  // combining accents and zero-width spaces take none. In the last case the two matches therefore
  // touch, although a character lies between them.
  const std::vector<Case> cases = {
      {"abcabc", "bc", ".##.##.."},
      {"\u4e16\u754c ab \u4e16ab", "ab", ".....##...##...."},
      {"e\u0301ae\u0301a", "a", ".#.#...."},
      {"\u200b\u200b\u200bxa\u200bxa", "xa", "####...."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reversed_columns(c.line, c.query, static_cast<uint16_t>(c.columns.size())), c.columns) << c.line;
}

TEST(Pager, AVeryLongLineWithAMatchInEveryColumnHighlightsTheVisibleOnes) {
  // Every character is a match, yet only 12 columns are visible, so drawing can stop long before
  // the end of the line.
  EXPECT_EQ(reversed_columns(std::string(200'000, 'a'), "a", 12), std::string(12, '#'));
  std::string marks;
  // The zero-width space puts a gap without columns before each match, so the highlights still
  // fill adjacent columns.
  for (int i = 0; i < 50'000; ++i) marks += "\u200bq";
  EXPECT_EQ(reversed_columns(marks, "q", 12), std::string(12, '#'));
}

TEST(Pager, Drawing) {
  Pager empty({}, {}, {}, std::nullopt);
  Buffer b(Rect{.x = 0, .y = 0, .width = 30, .height = 5});
  empty.render(b.area(), b);
  // With no lines the percentage is 100%, right-aligned: 30 columns less 4 characters leave 26
  // blanks.
  EXPECT_EQ(rows_of(b)[4], std::string(26, ' ') + "100%");

  Pager p = drawn(numbered(100), 4);
  p.handle_key(ch(U'/'));
  type(p, "ine 1");
  Buffer c(Rect{.x = 0, .y = 0, .width = 40, .height = 7});
  p.render(c.area(), c);
  const auto rows = rows_of(c);
  EXPECT_EQ(rows[1], "line 0");
  EXPECT_EQ(rows[2], "line 1");
  // The status text is cut at 40 columns, which drops the word "clear".
  EXPECT_EQ(rows[5], "/ine 1  1/11 matches   enter done   esc");
  EXPECT_EQ(rows[6], "Transcript" + std::string(28, ' ') + "4%");
  EXPECT_TRUE(c.at(1, 2).modifiers & custom_terminal::buffer::modifier::kReversed);
  EXPECT_TRUE(c.at(1, 2).modifiers & custom_terminal::buffer::modifier::kBold);
  EXPECT_FALSE(c.at(0, 2).modifiers & custom_terminal::buffer::modifier::kReversed);
}

}  // namespace
}  // namespace dovek_tui::pager
