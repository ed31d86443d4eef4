/*
 * Compares the rows returned by the ordinary and the adaptive wrap with expected ones. The tables
 * feed in plain unstyled lines and look at the joined text of each row, so they settle where
 * breaks fall and which blanks vanish. The tests that build spans by hand go on to check what a
 * break does to styles, indents and span borders.
 */
#include "dovek-tui/custom_terminal/wrapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovek_tui::custom_terminal {

namespace {

using namespace dovek_tui::custom_terminal::wrapping;
namespace buffer = dovek_tui::custom_terminal::buffer;

// At 53 columns it overflows every width the tables pair it with, the widest being 20, so a row
// that holds it whole shows that it was not cut.
const std::string kLink = "https://example.com/a/very/long/path/beyond/the/width";

// Joins the spans of each row, so an expected row can be written as one string wherever the span
// borders fall. Styles are lost here and need checks of their own.
std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string t;
    for (const auto& s : l.spans) t += s.text;
    out.push_back(t);
  }
  return out;
}

WrapOptions at(size_t width) {
  WrapOptions o;
  o.width = width;
  return o;
}

TEST(AdaptiveWrap, Table) {
  using V = std::vector<std::string>;
  // The link takes a row of its own and the blanks beside it go. Other words in a mixed line may
  // still be cut: fifteen letters at width 5 make three rows of five. The Chinese characters are
  // two columns wide, so width 4 holds two of them. An empty line gives one empty row, not none.
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    V lines;
  } cases[] = {
      {"link between words stands alone", "see " + kLink + " and more words", 20, {"see", kLink, "and more words"}},
      {"dash and link: link unbroken", "- " + kLink, 20, {"-", kLink}},
      {"list number and link: link unbroken", "1. " + kLink, 20, {"1.", kLink}},
      {"a number is a word", "42 " + kLink, 20, {"42", kLink}},
      {"link alone overflows", kLink, 10, {kLink}},
      {"indent stays on the first line only", "  see " + kLink + " more", 12, {"  see", kLink, "more"}},
      {"a long word in a mixed line is cut to the width",
       kLink + " aaaaaaaaaaaaaaa",
       5,
       {kLink, "aaaaa", "aaaaa", "aaaaa"}},
      {"no link: ordinary wrap breaks long words", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"wide characters", "\u4f60\u597d\u4f60\u597d\u4f60\u597d", 4, {"\u4f60\u597d", "\u4f60\u597d", "\u4f60\u597d"}},
      {"wide characters beside a link",
       "\u4f60\u597d\u4f60\u597d\u4f60 " + kLink,
       4,
       {"\u4f60\u597d", "\u4f60\u597d", "\u4f60", kLink}},
      {"empty line", "", 10, {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(adaptive_wrap_line(Line::raw(c.text), at(c.width))), c.lines) << c.name;
}

// A line that fits stays one line as it is: its spaces, hyphens and punctuation, up to the last
// column; one column more, or a space at its end, takes the general way.
TEST(WordWrap, LinesThatFitTable) {
  using V = std::vector<std::string>;
  // The sentence of 30 columns stays whole at width 30 and loses its last word to a second row at
  // 29. The text with a blank at its end is 16 columns and would fit in 20, yet the blank is
  // dropped.
  struct Case {
    const char* name;
    std::string text;
    size_t width;
    V lines;
  } cases[] = {
      {"leading spaces stay", "   indented text", 20, {"   indented text"}},
      {"inner spaces stay", "two  spaces  here", 20, {"two  spaces  here"}},
      {"hyphens are not split", "well-known self-evident", 23, {"well-known self-evident"}},
      {"up to the last column", "Line 00001 of the long answer.", 30, {"Line 00001 of the long answer."}},
      {"one column over wraps", "Line 00001 of the long answer.", 29, {"Line 00001 of the long", "answer."}},
      {"a trailing space is dropped", "ends in a space ", 20, {"ends in a space"}},
      {"a single word", "word", 4, {"word"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(word_wrap_line(Line::raw(c.text), at(c.width))), c.lines) << c.name;
  // The indent counts against the width, and the styles carry over as on the general way.
  buffer::Style bold{.add = buffer::modifier::kBold};
  Line line({Span{.text = "ab ", .style = bold}, Span{.text = "cd", .style = {}}});
  // The indent takes two columns and the text five, so width 7 is just enough for one row.
  WrapOptions o = at(7);
  o.initial_indent = Line::raw("> ");
  auto out = word_wrap_line(line, o);
  ASSERT_EQ(texts(out), (V{"> ab cd"}));
  // The indent is a span of its own at index 0, which puts the bold text at index 1.
  ASSERT_EQ(out[0].spans.size(), 3u);
  EXPECT_EQ(out[0].spans[1].style, bold);
  // Without the indent the five columns still exceed 4, so the line breaks at the blank, which
  // belongs to neither row.
  EXPECT_EQ(texts(word_wrap_line(line, at(4))), (V{"ab", "cd"}));
}

TEST(AdaptiveWrap, MixedTokenTable) {
  // A line is mixed only when a real word stands beside the link. Bullets, dashes and list markers
  // such as "1." or "(2)" count as decoration, while a bare "42" is a word.
  struct Case {
    std::string text;
    bool contains, mixed;
  } cases[] = {
      {"- " + kLink, true, false},      {"1. " + kLink, true, false},  {"(2) " + kLink, true, false},
      {"\u2022 " + kLink, true, false}, {"42 " + kLink, true, true},   {"see " + kLink, true, true},
      {kLink + " \u2014", true, false}, {"plain words", false, false}, {"caf\u00e9 " + kLink, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_contains_url_like(Line::raw(c.text)), c.contains) << c.text;
    EXPECT_EQ(line_has_mixed_url_and_non_url_tokens(Line::raw(c.text)), c.mixed) << c.text;
  }
}

TEST(WordWrap, IndentsAndStylesCarryOver) {
  buffer::Style bold{.add = buffer::modifier::kBold};
  buffer::Style red{.fg = buffer::Color{buffer::Named::Red}};
  Line line({Span{.text = "aaa bbb ", .style = bold}, Span{.text = "ccc ddd", .style = {}}}, red);
  WrapOptions o = at(10);
  o.initial_indent = Line::raw("> ");
  o.subsequent_indent = Line::raw("  ");
  auto out = word_wrap_line(line, o);
  // Each row comes to 9 of the 10 columns with its indent; "ccc" on the first row would need 13.
  ASSERT_EQ(texts(out), (std::vector<std::string>{"> aaa bbb", "  ccc ddd"}));
  // The line's colour lies over every span; the span's own modifiers stay.
  ASSERT_EQ(out[0].spans.size(), 2u);
  EXPECT_EQ(out[0].spans[1].style.fg, red.fg);
  EXPECT_EQ(out[0].spans[1].style.add, buffer::modifier::kBold);
  EXPECT_EQ(out[1].spans[1].text, "ccc ddd");
  EXPECT_EQ(out[1].spans[1].style.fg, red.fg);
  EXPECT_EQ(out[0].style, red);
}

TEST(WordWrap, SpansSplitAtTheBreak) {
  // The first word runs across the span border as "abcd", so the border must not act as a place to
  // break. The second row then holds a part of the second span only.
  Line line({Span{.text = "ab", .style = {.add = buffer::modifier::kBold}}, Span{.text = "cd ef", .style = {}}});
  auto out = word_wrap_line(line, at(4));
  ASSERT_EQ(texts(out), (std::vector<std::string>{"abcd", "ef"}));
  EXPECT_EQ(out[0].spans.size(), 2u);
  EXPECT_EQ(out[1].spans.size(), 1u);
}

// A long line of many styled spans: each row gets just the spans it shows, each with its own
// style, the first rows as the last.
TEST(WordWrap, ARowOfAManySpanLineHoldsOnlyItsSpans) {
  const buffer::Style bold{.add = buffer::modifier::kBold};
  std::vector<Span> spans;
  // Each span is three columns wide. Four fill the 12 columns, or 11 once the last blank is
  // dropped, and a fifth word would need 14, so 3000 spans make 750 rows.
  for (int i = 0; i < 3000; ++i)
    spans.push_back(Span{.text = "w" + std::to_string(i % 10) + " ", .style = i % 2 ? bold : buffer::Style{}});
  auto out = word_wrap_line(Line(std::move(spans)), at(12));
  ASSERT_EQ(out.size(), 750u);
  for (size_t r = 0; r < out.size(); ++r) {
    ASSERT_EQ(out[r].spans.size(), 4u) << r;
    for (size_t k = 0; k < 4; ++k) {
      // Maps a place in a row back to its source span: row 2, place 1 is span 9, which has the
      // text "w9" and is bold because 9 is odd.
      size_t i = 4 * r + k;
      EXPECT_EQ(out[r].spans[k].text, "w" + std::to_string(i % 10) + (k < 3 ? " " : "")) << r;
      EXPECT_EQ(out[r].spans[k].style, i % 2 ? bold : buffer::Style{}) << r;
    }
  }
}

}  // namespace

}  // namespace dovek_tui::custom_terminal
