#include "dovek-tui/style.h"

#include <gtest/gtest.h>

#include "dovek-tui/git_diff/paths.h"
#include "dovek-tui/stage/text.h"
#include "dovek-tui/status_line/layout.h"

namespace {

TEST(TruncateToWidth, Table) {
  struct Case {
    std::string text;
    size_t limit;
    std::string out;
  } cases[] = {
      {"0123456789", 10, "0123456789"},
      {"0123456789", 9, "01234567\u2026"},
      {"0123456789", 1, "\u2026"},
      {"0123456789", 0, ""},
      {"", 0, ""},
      {"\u4f60\u597d\u4f60", 4, "\u4f60\u2026"},          // the second wide one would straddle
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},      // combining marks stay with their letter
      {"ab\U0001F468\u200D\U0001F469cd", 4, "ab\u2026"},  // the joined emoji is two columns, whole
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::style::truncate_to_width(c.text, c.limit), c.out) << c.text;
}

TEST(TruncateWithEllipsis, Table) {
  struct Case {
    std::string text;
    size_t n;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc\u2026"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 7, "abcdef"},
      {"\u4f60\u597d\u4f60", 3, "\u4f60\u597d\u4f60"},  // six columns, three characters
      {"\u00e9\u00e9\u00e9", 1, "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::style::truncate_with_ellipsis(c.text, c.n), c.out) << c.text;
}

TEST(TotalWidth, AddsDisplayWidths) {
  EXPECT_EQ(dovek_tui::status_line::layout::total_width({"ab", "\u4f60", ""}), 4u);
}

TEST(ReplaceControlChars, Table) {
  struct Case {
    std::string text, out;
  } cases[] = {
      {"a\tb\nc\xC2\x85"
       "d",
       "a b c d"},
      {"caf\u00e9", "caf\u00e9"},
      {"\x1b[31mred", " [31mred"},
      {"\x7f", " "},
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_tui::stage::replace_control_chars(c.text), c.out);
}

TEST(ParseNulPaths, DropsEmptyPieces) {
  using dovek_tui::git_diff::paths::parse_nul_paths;
  EXPECT_EQ(parse_nul_paths(std::string("a\0b\0\0c\0", 7)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse_nul_paths(""), std::vector<std::string>{});
  EXPECT_EQ(parse_nul_paths("no nul"), std::vector<std::string>{"no nul"});
}

}  // namespace
