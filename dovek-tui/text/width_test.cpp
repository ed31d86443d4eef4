#include "dovek-tui/text/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovek_tui::text {

namespace {

using dovek_tui::text::char_width;
using dovek_tui::text::display_width;
using dovek_tui::text::graphemes;
using dovek_tui::text::line_breaks;

TEST(DisplayWidth, Table) {
  struct Case {
    std::string text;
    size_t width;
  } cases[] = {
      {"", 0},
      {"hello", 5},
      {"a\tb\n", 3},                                      // a tab takes its space; other controls none
      {"caf\u00e9", 4},                                   // precomposed
      {"cafe\u0301", 4},                                  // combining acute
      {"\u4f60\u597d", 4},                                // CJK ideographs
      {"\uff21", 2},                                      // fullwidth A
      {"\U0001F600", 2},                                  // emoji
      {"\u2764\uFE0F", 2},                                // text heart asked to show as a picture
      {"\u2764", 1},                                      // the same heart as text
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // a family joined by ZWJ: one cluster
      {"\U0001F1E9\U0001F1EA", 2},                        // a flag: two regional indicators
      {"\u1100\u1161\u11A8", 2},                          // Hangul syllable from jamo
      {"\u2022 Line \u00b7 \u2500\u28ff\u2192", 12},      // an interface's symbols
      {"a\u200Bb", 2},                                    // zero width space
      {"\x80", 1},                                        // a stray byte stands for U+FFFD
      {"\xC2\x85x", 1},                                   // C1 next line
      // Escape sequences take no columns, whatever they carry.
      {"\x1b]52;c;SGVsbG8gd29ybGQ=\x07\x1b[2J\x1b]8;;https://example.com/a\x07link\x1b]8;;\x07\x1b]0;a title\x07"
       "end",
       7},
      {"\x1b[1mbold\x1b[0m", 4},
      {"\x1b]0;t\u00e9\u00e9\x1b\\caf\u00e9", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(CharWidth, Table) {
  struct Case {
    char32_t c;
    int width;
  } cases[] = {{U'a', 1},  {U'\t', 1},  {0x1B, 0},    {0x7F, 0},   {0x9F, 0},   {0xA0, 1},
               {0x301, 0}, {0x4E00, 2}, {0x1F600, 2}, {0xFFFD, 1}, {0x2026, 1}, {0x20DD, 0}};
  for (const auto& c : cases) EXPECT_EQ(char_width(c.c), c.width) << static_cast<unsigned>(c.c);
}

TEST(Graphemes, SplitsIntoUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {}},
      {"ab\r\nc", {"a", "b", "\r\n", "c"}},
      {"e\u0301x", {"e\u0301", "x"}},
      {"\U0001F468\u200D\U0001F469!", {"\U0001F468\u200D\U0001F469", "!"}},
      {"\u4f60\u597d", {"\u4f60", "\u597d"}},
      {"a\x80z", {"a", "\x80", "z"}},
      // An interface's symbols are graphemes of their own, unless a mark joins one.
      {"\u2022 a\u00b7\u2500\u28ff\u2192\r\n", {"\u2022", " ", "a", "\u00b7", "\u2500", "\u28ff", "\u2192", "\r\n"}},
      {"\u2192\u20d7x\u2022\ufe0f", {"\u2192\u20d7", "x", "\u2022\ufe0f"}},
  };
  for (const auto& c : cases) {
    auto got = graphemes(c.text);
    std::vector<std::string> parts(got.begin(), got.end());
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

TEST(Graphemes, IteratorsNestAndReportTheirPosition) {
  std::string outer = "\u00e9\u00e9";
  dovek_tui::text::GraphemeIterator a(outer);
  EXPECT_EQ(a.next(), "\u00e9");
  EXPECT_EQ(a.position(), 2u);
  {
    std::string inner = "o\u0308o";
    dovek_tui::text::GraphemeIterator b(inner);
    EXPECT_EQ(b.next(), "o\u0308");
    EXPECT_EQ(b.next(), "o");
    EXPECT_EQ(b.next(), "");
  }
  EXPECT_EQ(a.next(), "\u00e9");
  EXPECT_EQ(a.next(), "");
}

TEST(LineBreaks, OpportunitiesAndHardBreaks) {
  auto breaks = line_breaks("one two-three\nfour");
  std::vector<std::pair<size_t, bool>> got;
  for (auto b : breaks) got.emplace_back(b.offset, b.mandatory);
  std::vector<std::pair<size_t, bool>> want = {{4, false}, {8, false}, {14, true}, {18, false}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(line_breaks("").empty());
  // Between two ideographs a line may always break.
  EXPECT_EQ(line_breaks("\u4f60\u597d").size(), 2u);
}

}  // namespace

}  // namespace dovek_tui::text
