/*
 * Checks the table code from parse to layout: which texts are tables, that parsing by column
 * groups agrees with parsing whole, and how grids, records and runs look at given widths. The
 * helpers `source` and `texts` turn strings into reply lines and laid-out lines back into strings,
 * so that expectations can be written as plain text. Styles are lost on that way and are checked
 * separately on the lines themselves.
 */
#include "dovek-tui/markdown_table.h"

#include <gtest/gtest.h>

#include "dovek-tui/markdown.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/theme.h"

namespace dovek_tui {

namespace {

using dovek_tui::custom_terminal::buffer::Color;
using dovek_tui::custom_terminal::buffer::Line;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;
namespace mt = dovek_tui::markdown_table;

std::string plain(const Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(plain(l));
  return out;
}

// Puts the prefix in a span of its own at the front, the form `table_line_source` looks for; only
// the first line can get another prefix, such as a bullet.
std::vector<Line> source(const std::vector<std::string>& rows, const char* first_prefix = "  ") {
  std::vector<Line> lines;
  for (const auto& r : rows) lines.push_back(Line::raw(r));
  for (size_t i = 0; i < lines.size(); ++i)
    lines[i].spans.insert(lines[i].spans.begin(), {.text = i == 0 ? first_prefix : "  ", .style = {}});
  return lines;
}

TEST(MarkdownTable, ParseTable) {
  // `columns` and `rows` matter only where `parses` is true; the other cases stop at the
  // `continue`.
  struct Case {
    const char* text;
    bool parses;
    size_t columns, rows;
  } cases[] = {
      {"| a | b |\n|---|:-:|\n| 1 | 2 |", true, 2, 1},
      {"| a | b |\n|---|---|", true, 2, 0},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |\n| 4 |", true, 2, 2},
      {"| a | b |\n|---|---|\n\nafter", false, 0, 0},
      {"| a | b |\n| not a delimiter |", false, 0, 0},
      {"just | text", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = mt::parse_table(c.text);
    ASSERT_EQ(t.has_value(), c.parses) << c.text;
    if (!t) continue;
    EXPECT_EQ(t->header.size(), c.columns) << c.text;
    EXPECT_EQ(t->alignments.size(), c.columns) << c.text;
    ASSERT_EQ(t->rows.size(), c.rows) << c.text;
    for (const auto& r : t->rows) EXPECT_EQ(r.size(), c.columns) << c.text;
  }
  auto t = mt::parse_table("| a | b |\n|---|:-:|\n| 1 | 2 | 3 |\n| 4 |");
  EXPECT_EQ(t->alignments, (std::vector<mt::Alignment>{mt::Alignment::None, mt::Alignment::Center}));
  // The third cell of the first row is cut, and the missing second cell of the next row is filled
  // in as empty.
  EXPECT_EQ(plain(t->rows[0][1]), "2");
  EXPECT_EQ(plain(t->rows[1][1]), "");
}

// A table parsed a few columns at a time is the table parsed whole: the same cells, alignments and
// rows, or no table alike, for plain rows, escaped bars, code and links across bars, short and
// long rows, and the texts that are no such plain table.
TEST(MarkdownTable, ATableParsedByColumnsIsTheTableParsedWhole) {
  // Forty columns whose alignments cycle through left, right and centre, so a group joined in the
  // wrong place would show in the alignments. Groups of 3 and of 7 do not divide 40, which leaves
  // a smaller last group.
  const std::string wide_header = [] {
    std::string h = "|";
    for (int c = 0; c < 40; ++c) h += " h" + std::to_string(c) + " |";
    return h + "\n|" + [] {
      std::string d;
      for (int c = 0; c < 40; ++c) d += c % 3 == 0 ? ":--|" : c % 3 == 1 ? "--:|" : ":-:|";
      return d;
    }();
  }();
  std::vector<std::string> texts = {
      "| a | b | c | d |\n|---|:-:|--:|:--|\n| 1 | 2 | 3 | 4 |\n| 5 | 6 |\n| 7 | 8 | 9 | 10 | 11 | 12 |",
      "a | b | c\n--|--|--\nx | *y* | `z`\nw | [l](d) | ~~s~~",
      "| a \\| b | c | d |\n|---|---|---|\n| \\|x | y\\| | z |",
      "| `a | b` | c | d |\n|---|---|---|\n| [x | y](z) | **q | r** | s |",
      "| a | b | c |\n|---|---|---|\n||||\n|  |  |  |\n| only |",
      "| a | b | c |\n|---|---|\n| 1 | 2 | 3 |",
      "| a | b | c |\n|---|-x-|---|",
      "| a | b | c |\n|---|---|---|\n\nafter",
      "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3 |\n- item | x",
      "| a | b | c |\n|---|---|---|\n> quote | x",
      "| a | b | c |\n|---|---|---|\n| 1 | 2 | 3\\",
      "| a | b | c |  \n|---|---|---|  \n| 1 | 2 | 3 |   x",
      "| &amp; | <b>x</b> | ![i](j) |\n|---|---|---|\n| \xE6\x97\xA5 | e\xCC\x81 | \U0001F600 |",
      "  | a | b | c |\n  |---|---|---|\n  | 1 | 2 | 3 |",
      "| a | b | c |\r\n|---|---|---|\r\n| 1 | 2 | 3 |",
      wide_header + "\n| " + std::string(100, 'x') + " |",
      wide_header + "\n" + "| 1 | 2 |\n" + wide_header.substr(0, wide_header.find('\n')),
  };
  // Rows of random cells: bars, escapes, code and emphasis marks, blanks.
  uint32_t seed = 7;
  // A linear congruential generator with a fixed seed: each run makes the same texts, so a failure
  // can be repeated. The unsigned product wraps by definition, and the result lies between 0 and
  // 32767.
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  // The bar stands three times among the sixteen characters, so that random rows split into many
  // cells.
  const std::string_view alphabet = "ab |||\\`*_-:[]()";
  for (int n = 0; n < 300; ++n) {
    std::string t = "| a | b | c | d | e |\n|---|:--|--:|:-:|---|";
    // Zero to three rows of up to 23 random characters. A length of 0 leaves a lone "|", which has
    // no cells and sends the text back to the whole parse.
    const int rows = static_cast<int>(next() % 4);
    for (int r = 0; r < rows; ++r) {
      t += "\n|";
      const int len = static_cast<int>(next() % 24);
      for (int i = 0; i < len; ++i) t += alphabet[next() % alphabet.size()];
    }
    texts.push_back(std::move(t));
  }
  for (const auto& text : texts) {
    // Zero turns the column groups off, which makes this the reference result.
    const auto whole = mt::parse_table_by_columns(text, 0);
    // The group path is taken only when some line has more than k + 1 bars, so 7 leaves plain
    // five-column texts to the whole parse and is put to use by the wide tables and rows with many
    // bars.
    for (size_t k : {1, 2, 3, 7}) {
      const auto by = mt::parse_table_by_columns(text, k);
      ASSERT_EQ(by.has_value(), whole.has_value()) << text << " by " << k;
      if (!whole) continue;
      EXPECT_EQ(by->header, whole->header) << text << " by " << k;
      EXPECT_EQ(by->alignments, whole->alignments) << text << " by " << k;
      EXPECT_EQ(by->rows, whole->rows) << text << " by " << k;
    }
  }
}

TEST(MarkdownTable, CentredColumnAtWideWidth) {
  // The accent colour depends on the theme in force, so it is fixed for this test and released at
  // the end.
  dovek_tui::theme::set_override(dovek_tui::theme::Theme::Dark);
  auto run = mt::render_table_run(source({"| a | b |", "|---|:-:|", "| x | y |"}, "\u2022 "), 0, 80);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->consumed, 3u);
  // Both columns are raised to the minimum of 4. In the centred one the pad of 3 splits into 1
  // before and 2 after, so "a" is followed by 3 + 2 + 1 blanks and "b" by two.
  EXPECT_EQ(texts(run->lines), (std::vector<std::string>{"• a      b  ", "  ━━━━  ━━━━", "  x      y  "}));
  EXPECT_EQ(run->lines[0].style.fg, Color{dovek_tui::markdown::accent()});
  EXPECT_TRUE(run->lines[0].style.add & modifier::kBold);
  EXPECT_TRUE(run->lines[1].spans[0].style.add & modifier::kDim);
  dovek_tui::theme::set_override(std::nullopt);
}

TEST(MarkdownTable, RunEndsAtTheFirstLineWithoutABar) {
  auto lines = source({"| a | b |", "|---|---|", "| 1 | 2 |", "no bar here", "| 3 | 4 |"});
  auto run = mt::render_table_run(lines, 0, 80);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->consumed, 3u);
  EXPECT_FALSE(mt::render_table_run(lines, 3, 80));
  EXPECT_FALSE(mt::render_table_run(lines, 2, 80));
}

// Row pairs that each look like a table's start, in a run that a list item breaks, make no table;
// the laying out learns that once for the run, and a table that starts after the break is still
// laid out.
TEST(MarkdownTable, RowsBeforeABreakMakeNoTableAndATableAfterItStillShows) {
  auto lines = source({"|a|", "|-|", "|b|", "|-|", "- |q", "|c|", "|-|", "|d|"});
  // No `no_table_before` is passed in these two calls, so each start is judged without help from
  // the other.
  EXPECT_FALSE(mt::render_table_run(lines, 0, 80));
  EXPECT_FALSE(mt::render_table_run(lines, 2, 80));
  // The table after the break is also rendered alone, and that layout is the one expected within
  // the whole run: header, rule and one row, three lines.
  const auto table = texts(scrollback::render_cell_lines(source({"|c|", "|-|", "|d|"}), 80, true));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_NE(table[1].find("\u2501"), std::string::npos) << "laid out as a table, under a heavy rule";
  // The lines before the break keep their source text behind the prefix, as they are not laid out.
  auto expected = std::vector<std::string>{"  |a|", "  |-|", "  |b|", "  |-|", "  - |q"};
  expected.insert(expected.end(), table.begin(), table.end());
  EXPECT_EQ(texts(scrollback::render_cell_lines(lines, 80, true)), expected);
}

TEST(MarkdownTable, CappedWidthsFillTheRoomExactly) {
  // Room 30 - 2 = 28, gaps 4: 24 for wishes 20, 20, 4. The cap is 10 (10 + 10 + 4 = 24).
  auto t = mt::parse_table("| " + std::string(20, 'a') + " | " + std::string(20, 'b') + " | c |\n|---|---|---|");
  ASSERT_TRUE(t);
  EXPECT_EQ(mt::fitted_widths(*t, 30), (std::vector<size_t>{10, 10, 4}));
  // Room 31: one column left over goes to the leftmost capped column.
  EXPECT_EQ(mt::fitted_widths(*t, 31), (std::vector<size_t>{11, 10, 4}));
  // Each run of 20 letters wraps into two lines of 10. On the second line "c" has no more text, so
  // the gap and its four columns are blanks, six in all.
  auto lines = mt::render_table(*t, 30, "  ");
  EXPECT_EQ(texts(lines)[0], "  aaaaaaaaaa  bbbbbbbbbb  c   ");
  EXPECT_EQ(texts(lines)[1], "  aaaaaaaaaa  bbbbbbbbbb      ");
}

TEST(MarkdownTable, NarrowTableBecomesRecords) {
  // Width 12: room 10, three columns need 4 * 3 + 4.
  auto t = mt::parse_table("| name | kind | size |\n|---|---|---|\n| a | file | 10 |\n| b | dir | 2 |");
  ASSERT_TRUE(t);
  EXPECT_FALSE(mt::fitted_widths(*t, 12));
  // The bullet stands on the first line only, and the second record begins with two blanks. The
  // rule between the records is 12 - 2 = 10 strokes long.
  auto lines = mt::render_table(*t, 12, "• ");
  EXPECT_EQ(texts(lines),
            (std::vector<std::string>{"• name", "    a", "  kind", "    file", "  size", "    10", "  ──────────",
                                      "  name", "    b", "  kind", "    dir", "  size", "    2"}));
  EXPECT_TRUE(lines[0].style.add & modifier::kBold);
  EXPECT_FALSE(lines[1].style.add & modifier::kBold);
  // Without body rows there are no values to pair with, so the names are listed once, with no
  // rule.
  auto header_only = mt::parse_table("| name | kind | size |\n|---|---|---|");
  EXPECT_EQ(texts(mt::render_table(*header_only, 12, "  ")), (std::vector<std::string>{"  name", "  kind", "  size"}));
}

}  // namespace

}  // namespace dovek_tui
