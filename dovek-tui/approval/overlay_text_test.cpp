/*
 * Checks the wrapped text of title_and_body_lines against a table, then the dot-separated segments
 * of join_segments and the style of hint_line under a fixed theme. Both tests flatten lines to
 * plain strings through texts() and look at span styles separately.
 */
#include "dovek-tui/approval/overlay_text.h"

#include <gtest/gtest.h>

#include "dovek-tui/account_auth/hint.h"
#include "dovek-tui/status_line/layout.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::approval {

namespace {

namespace buffer = dovek_tui::custom_terminal::buffer;
using buffer::Line;
using buffer::Span;

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t;
    for (const auto& s : l.spans) t += s.text;
    out.push_back(t);
  }
  return out;
}

TEST(TitleAndBodyLines, Table) {
  using dovek_tui::approval::overlay::title_and_body_lines;
  using V = std::vector<std::string>;
  // At width 9 `three four` needs ten columns and is split; a word longer than the width is cut
  // into pieces of 5, 5 and 2; a hyphen is a break point; width 0 is treated as 1.
  struct Case {
    std::string body;
    uint16_t width;
    V lines;
  } cases[] = {
      {"", 20, {"Run?"}},
      {"ls -la\r\n\nrm x\n", 20, {"Run?", "ls -la", "", "rm x"}},
      {"one two three four", 9, {"Run?", "one two", "three", "four"}},
      {"abcdefghijkl", 5, {"Run?", "abcde", "fghij", "kl"}},
      {"well-known", 6, {"Run?", "well-", "known"}},
      {"x", 0, {"Run?", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(title_and_body_lines("Run?", c.body, c.width)), c.lines) << c.body;
  auto two = title_and_body_lines("a\nb", "", 10);
  // A line feed in the title starts a new span, not a new line.
  ASSERT_EQ(two[0].spans.size(), 2u);
  EXPECT_EQ(two[0].style.add, buffer::modifier::kBold);
}

TEST(JoinSegments, SeparatesWithAMutedDot) {
  using dovek_tui::status_line::layout::join_segments;
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  auto one = join_segments({{Span{.text = "a", .style = {}}}});
  EXPECT_EQ(texts({one}), std::vector<std::string>{"a"});
  auto two = join_segments(
      {{Span{.text = "a", .style = {}}}, {Span{.text = "b", .style = {}}, Span{.text = "c", .style = {}}}});
  EXPECT_EQ(texts({two}), std::vector<std::string>{"a \u00b7 bc"});
  const buffer::Color muted = buffer::Rgb{.r = 80, .g = 80, .b = 80};
  EXPECT_EQ(two.spans[1].style.fg, muted);
  auto hint = dovek_tui::account_auth::hint_line("sign in");
  EXPECT_EQ(hint.spans[0].style.fg, muted);
  EXPECT_EQ(hint.spans[0].style.add, buffer::modifier::kUnderlined);
  // Clears the override, which would otherwise carry over to later tests in the same process.
  dovek_tui::theme::set_override(std::nullopt);
}

}  // namespace

}  // namespace dovek_tui::approval
