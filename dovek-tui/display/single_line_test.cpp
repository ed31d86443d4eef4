/*
 * Checks how text is folded onto one line and where the character limit refuses it.
 */
#include "dovek-tui/display/single_line.h"

#include <gtest/gtest.h>

namespace dovek_tui::display {
namespace {

// The limit applies to the cleaned text in characters, not bytes: three Japanese characters fit a
// limit of 3. Blank text gives an empty string even at limit 0.
TEST(SingleLine, NormalisesAndRefuses) {
  struct Case {
    std::string_view in;
    size_t limit;
    std::optional<std::string> out;
  } cases[] = {
      {" a  \t\nb ", 3, "a b"}, {" a  \t\nb ", 2, std::nullopt}, {"", 0, ""},
      {" \t\n", 0, ""},         {"a\u00a0b\u0085c", 5, "a b c"}, {"x\x1b[1my", 10, "x [1my"},
      {"abc", 3, "abc"},        {"abcd", 3, std::nullopt},       {"日本語", 3, "日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line(c.in, c.limit), c.out) << c.in;
}

}  // namespace
}  // namespace dovek_tui::display
