/*
 * Finds pipe tables among rendered reply lines and lays them out for a terminal width.
 * `render_table_run` recovers the source text of consecutive lines, has it parsed, and passes the
 * result to `render_table`. Parsing goes through `parse::walk`, with cells filled by an inline
 * renderer; a table of many columns is first tried in column groups, and the whole-text parse
 * takes over when that gives up. Layout asks `fitted_widths` for column widths and falls back to
 * name and value records when there are none.
 */
#include "dovek-tui/markdown_table.h"

#include <algorithm>

#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/markdown.h"
#include "dovek-tui/markdown_parse.h"
#include "dovek-tui/text/width.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::markdown_table {

namespace {

namespace modifier = custom_terminal::buffer::modifier;
using custom_terminal::buffer::Span;

// Counts display columns rather than bytes, because the padding computed from it has to line up on
// screen.
size_t line_width(const Line& line) {
  size_t w = 0;
  for (const auto& s : line.spans) w += text::display_width(s.text);
  return w;
}

Style accent_bold() { return Style{.fg = markdown::accent(), .add = modifier::kBold}; }

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

Span plain(std::string text) { return Span{.text = std::move(text), .style = {}}; }

}  // namespace

namespace {

// `parse_table`, which also tells, when the text holds one table that other text follows, how many
// body rows that table has.
std::optional<ParsedTable> parse_table_reporting(std::string_view text, std::optional<size_t>* rows_before_text) {
  // The callback below is a small state machine: table, row and cell edges open and close the
  // parts, and the other steps inside a cell go to that cell's inline renderer. Steps outside a
  // table are skipped.
  ParsedTable table;
  bool in_table = false, ended = false, failed = false, trailing = false, header_row = false;
  size_t tables = 0;
  std::vector<Line> row;
  std::optional<markdown::InlineRenderer> cell;
  bool ok = markdown::parse::walk(
      text, /*tables=*/true, [&](const dovek_dynlib::Cmark& cm, cmark_event_type ev, cmark_node* node) {
        if (failed) return;
        const char* type_name = cm.cmark_node_get_type_string(node);
        const std::string_view name = type_name != nullptr ? type_name : "";
        const bool enter = ev == CMARK_EVENT_ENTER;
        if (name == "table") {
          if (enter) {
            if (ended) trailing = true;
            in_table = true;
            ++tables;
            auto ext = dovek_dynlib::cmark_extensions();
            const uint16_t columns = (*ext)->cmark_gfm_extensions_get_table_columns(node);
            const uint8_t* aligns = (*ext)->cmark_gfm_extensions_get_table_alignments(node);
            table.alignments.clear();
            for (uint16_t i = 0; i < columns; ++i) {
              // The alignments come as letters, one byte a column; a column without a colon, or a
              // missing array, becomes None.
              switch (aligns != nullptr ? aligns[i] : 0) {
                case 'l':
                  table.alignments.push_back(Alignment::Left);
                  break;
                case 'c':
                  table.alignments.push_back(Alignment::Center);
                  break;
                case 'r':
                  table.alignments.push_back(Alignment::Right);
                  break;
                default:
                  table.alignments.push_back(Alignment::None);
              }
            }
          } else {
            in_table = false;
            ended = true;
            // Only white space may follow the table: any further block is text after it.
            if (cm.cmark_node_next(node) != nullptr) trailing = true;
          }
          return;
        }
        if (!in_table) return;
        if (name == "table_row" || name == "table_header") {
          if (enter) {
            // The end of the previous row moved `row` away, so it is cleared before it collects
            // cells again.
            row.clear();
            auto ext = dovek_dynlib::cmark_extensions();
            header_row = name == "table_header" || (*ext)->cmark_gfm_extensions_get_table_row_is_header(node) != 0;
          } else if (header_row) {
            table.header = std::move(row);
          } else {
            table.rows.push_back(std::move(row));
          }
          return;
        }
        if (name == "table_cell") {
          if (enter) {
            cell.emplace();
          } else {
            if (!cell) {
              failed = true;
              return;
            }
            row.push_back(Line(std::move(cell->spans)));
            cell.reset();
          }
          return;
        }
        if (cell)
          if (auto e = markdown::parse::inline_event(cm, ev, node)) cell->handle_event(*e);
      });
  if (!ok || failed || !ended) return std::nullopt;
  if (trailing) {
    // With a second table the rows of both would be counted together, so the count is reported for
    // a single table only.
    if (rows_before_text != nullptr && tables == 1) *rows_before_text = table.rows.size();
    return std::nullopt;
  }
  if (table.header.empty() || table.header.size() != table.alignments.size()) return std::nullopt;
  // Short rows are padded with empty cells and long ones cut: under two columns, "| 4 |" gets an
  // empty second cell. `fitted_widths` and the record layout index rows by header column and rely
  // on this.
  for (auto& r : table.rows) r.resize(table.header.size());
  return table;
}

// The cells of a table line as the table extension splits them, at each "|" that no backslash
// stands before; a "|" at the start opens the row and what follows the last one is a cell only
// when it is more than blanks.
std::vector<std::string_view> split_cells(std::string_view line) {
  // "| a | b |" gives " a " and " b ", and "||||" gives three empty cells. The cells are views
  // into `line`, so they last only as long as its text.
  std::vector<std::string_view> cells;
  size_t start = line.starts_with('|') ? 1 : 0;
  // Reading `line[i - 1]` stays in bounds: when `start` is 0 the line does not begin with a bar,
  // so the first test already fails at index 0.
  for (size_t i = start; i < line.size(); ++i)
    if (line[i] == '|' && line[i - 1] != '\\') {
      cells.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  if (line.substr(start).find_first_not_of(' ') != std::string_view::npos) cells.push_back(line.substr(start));
  return cells;
}

// " :-: " is trimmed to ":-:", loses one colon at each end and leaves "-", which passes; a lone
// ":" leaves nothing and fails.
bool is_delimiter_cell(std::string_view cell) {
  const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
  if (first == std::string_view::npos) return false;
  cell = cell.substr(first, last + 1 - first);
  if (cell.starts_with(':')) cell.remove_prefix(1);
  if (cell.ends_with(':')) cell.remove_suffix(1);
  return !cell.empty() && cell.find_first_not_of('-') == std::string_view::npos;
}

// The table parsed a few columns at a time, when its lines are plainly rows that nothing but the
// table can claim: each starts with "|" or a letter (the delimiter row with "|", ":" or "--"),
// none is empty, and the header and the delimiter row have as many cells. The parser's cost of a
// row grows with the square of its cells; each column group is a table of its own, its rows the
// cells of that group. Nothing when the text is not of that plain form, or a group does not come
// back as the rows it was given.
std::optional<ParsedTable> parse_in_column_groups(std::string_view text, size_t group) {
  // A carriage return also ends a line in Markdown, so splitting at "\n" alone could yield other
  // rows than the parser sees. The explicit length 3 keeps the NUL inside the set of characters
  // instead of ending it.
  if (!dovek_text::is_valid_utf8(text) || text.find_first_of(std::string_view("\r\0\t", 3)) != std::string_view::npos)
    return std::nullopt;
  std::vector<std::vector<std::string_view>> lines;
  for (size_t at = 0;;) {
    const size_t nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    const bool delimiter = lines.size() == 1;
    if (line.empty()) return std::nullopt;
    // Other first characters could open another block: "- " or "1." a list item, ">" a quote, "#"
    // a heading. In the delimiter row two dashes are asked for, as one dash and a blank would be a
    // list marker.
    const bool row_start =
        line[0] == '|' || (delimiter ? line[0] == ':' || line.starts_with("--") : dovek_text::is_ascii_alpha(line[0]));
    // A backslash at the line's end would escape the bar that is put after each cell when the
    // groups are built, and so join two cells.
    if (!row_start || line.back() == '\\' || line.find('|') == std::string_view::npos) return std::nullopt;
    lines.push_back(split_cells(line));
    if (lines.back().empty()) return std::nullopt;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (lines.size() < 2 || lines[0].size() != lines[1].size() ||
      !std::all_of(lines[1].begin(), lines[1].end(), is_delimiter_cell))
    return std::nullopt;
  const size_t columns = lines[0].size();
  ParsedTable table;
  table.rows.resize(lines.size() - 2);
  // `group` must be above zero or this loop would not advance; `parse_reporting_by_columns` sees
  // to that. Forty columns in groups of 32 make two tables, columns 0 to 31 and 32 to 39.
  for (size_t from = 0; from < columns; from += group) {
    const size_t to = std::min(columns, from + group);
    std::string part;
    for (const auto& cells : lines) {
      part += '|';
      // Cells beyond the header's count are dropped here, since `to` is at most `columns`.
      for (size_t c = from; c < std::min(to, cells.size()); ++c) {
        part += cells[c];
        part += '|';
      }
      // A row too short to reach this group becomes "||", one empty cell, so that it still counts
      // as a row. With groups of two, a row of one cell is written this way from the second group
      // on.
      if (cells.size() <= from) part += '|';
      part += '\n';
    }
    part.pop_back();
    auto got = parse_table_reporting(part, nullptr);
    // A differing count means the parser read some line otherwise than the split did, so the whole
    // attempt is dropped rather than rows being joined that do not belong together.
    if (!got || got->header.size() != to - from || got->rows.size() != table.rows.size()) return std::nullopt;
    for (size_t c = 0; c < got->header.size(); ++c) {
      table.header.push_back(std::move(got->header[c]));
      table.alignments.push_back(got->alignments[c]);
    }
    for (size_t r = 0; r < table.rows.size(); ++r)
      for (auto& cell : got->rows[r]) table.rows[r].push_back(std::move(cell));
  }
  return table;
}

// The widest line's count of bars.
size_t most_bars_in_a_line(std::string_view text) {
  // Escaped bars are counted too, so this is only an upper estimate used to choose how to parse.
  size_t most = 0, bars = 0;
  for (char c : text) {
    if (c == '\n') bars = 0;
    else if (c == '|') most = std::max(most, ++bars);
  }
  return most;
}

// `parse_table_reporting` by column groups where the text is a plain table of many columns.
std::optional<ParsedTable> parse_reporting_by_columns(std::string_view text, size_t columns_per_parse,
                                                      std::optional<size_t>* rows_before_text) {
  // A row of n cells with bars at both ends has n + 1 bars, so at 32 columns a parse, 33 bars
  // still go through whole and 34 try the groups.
  if (columns_per_parse > 0 && most_bars_in_a_line(text) > columns_per_parse + 1) {
    if (auto table = parse_in_column_groups(text, columns_per_parse)) return table;
  }
  // Reached also when the groups gave nothing, so a refusal there does not decide that the text is
  // no table. Only this parse fills `rows_before_text`.
  return parse_table_reporting(text, rows_before_text);
}

}  // namespace

std::optional<ParsedTable> parse_table_by_columns(std::string_view text, size_t columns_per_parse) {
  return parse_reporting_by_columns(text, columns_per_parse, nullptr);
}

std::optional<ParsedTable> parse_table(std::string_view text) { return parse_table_by_columns(text, kColumnsPerParse); }

// The prefix must be a span of its own and match exactly. The remaining spans are joined without
// their styles, which gives back text that can be parsed as Markdown.
std::optional<std::pair<std::string, std::string>> table_line_source(const Line& line) {
  if (line.spans.empty()) return std::nullopt;
  const std::string& first = line.spans[0].text;
  if (first != "  " && first != "\u2022 ") return std::nullopt;
  std::string rest;
  for (size_t i = 1; i < line.spans.size(); ++i) rest += line.spans[i].text;
  return std::make_pair(first, std::move(rest));
}

// A delimiter row holds only pipes, dashes, colons and blanks, and a dash: every other line pair
// is no table, and the parser is not asked.
bool could_be_delimiter_row(std::string_view text) {
  return text.find('-') != std::string_view::npos && text.find_first_not_of("|-: \t") == std::string_view::npos;
}

std::vector<Line> wrap_cell(const Line& cell, size_t width) {
  custom_terminal::wrapping::WrapOptions options;
  options.width = std::max<size_t>(width, 1);
  auto lines = custom_terminal::wrapping::adaptive_wrap_line(cell, options);
  // An empty cell still takes one line, so a row of empty cells keeps a height of one and an empty
  // value shows as a blank line in a record.
  if (lines.empty()) lines.push_back(Line());
  return lines;
}

// Each cell is wrapped to its column, and the row becomes as many lines as its tallest cell needs;
// cells that run out earlier are filled with blanks to keep later columns in place.
void render_table_row(std::vector<Line>& out, const std::vector<Line>& cells, const std::vector<size_t>& widths,
                      const std::vector<Alignment>& alignments, std::string_view prefix, const Style& row_style) {
  std::vector<std::vector<Line>> wrapped;
  size_t height = 0;
  for (size_t c = 0; c < widths.size(); ++c) {
    wrapped.push_back(wrap_cell(c < cells.size() ? cells[c] : Line(), widths[c]));
    height = std::max(height, wrapped.back().size());
  }
  for (size_t i = 0; i < height; ++i) {
    std::vector<Span> spans;
    // `prefix` appears only on the very first line of the output; wrapped lines and later rows get
    // two blanks of the same width.
    spans.push_back(plain(out.empty() && i == 0 ? std::string(prefix) : std::string("  ")));
    for (size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) spans.push_back(plain("  "));
      const Line* part = i < wrapped[c].size() ? &wrapped[c][i] : nullptr;
      const size_t used = part != nullptr ? line_width(*part) : 0;
      // A wrapped part may be wider than its column when a single character does not fit, so the
      // subtraction is guarded against wrapping below zero.
      const size_t pad = widths[c] > used ? widths[c] - used : 0;
      size_t left = 0;
      const Alignment a = c < alignments.size() ? alignments[c] : Alignment::None;
      if (a == Alignment::Right) left = pad;
      // An odd blank goes to the right: a pad of 3 puts 1 before the text and 2 after.
      if (a == Alignment::Center) left = pad / 2;
      if (left > 0) spans.push_back(plain(std::string(left, ' ')));
      if (part != nullptr)
        for (const auto& s : part->spans) spans.push_back(s);
      if (pad - left > 0) spans.push_back(plain(std::string(pad - left, ' ')));
    }
    out.push_back(Line(std::move(spans), row_style));
  }
}

// Uses the same two-column indent and gaps as `render_table_row`, so the rules sit exactly under
// the columns: widths 4 and 4 give two strokes of four.
Line separator_line(const std::vector<size_t>& widths, bool heavy) {
  std::string text = "  ";
  for (size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) text += "  ";
    text += repeat(heavy ? "\u2501" : "\u2500", widths[c]);
  }
  return Line({Span{.text = std::move(text), .style = Style{.add = modifier::kDim}}});
}

// The name is indented by two columns and its value by four, which is why the caller takes 2 and 4
// off the width for them. A null `value` leaves the name alone, for a table without body rows.
void render_record_field(std::vector<Line>& out, const Line& name, const Line* value, size_t name_width,
                         size_t value_width, std::string_view prefix) {
  for (auto& part : wrap_cell(name, name_width)) {
    std::vector<Span> spans{plain(out.empty() ? std::string(prefix) : std::string("  "))};
    for (auto& s : part.spans) spans.push_back(std::move(s));
    out.push_back(Line(std::move(spans), accent_bold()));
  }
  if (value == nullptr) return;
  for (auto& part : wrap_cell(*value, value_width)) {
    std::vector<Span> spans{plain("    ")};
    for (auto& s : part.spans) spans.push_back(std::move(s));
    out.push_back(Line(std::move(spans)));
  }
}

std::optional<std::vector<size_t>> fitted_widths(const ParsedTable& table, size_t width) {
  const size_t columns = table.header.size();
  std::vector<size_t> widths(columns, 1);
  for (size_t c = 0; c < columns; ++c) {
    widths[c] = std::max(widths[c], line_width(table.header[c]));
    for (const auto& row : table.rows) widths[c] = std::max(widths[c], line_width(row[c]));
  }
  // Two columns go to the prefix and two to each gap between columns; what remains is shared among
  // the cells.
  const size_t room = std::max<size_t>(width > 2 ? width - 2 : 0, 1);
  const size_t gaps = 2 * (columns - 1);
  const size_t available = room > gaps ? room - gaps : 0;
  // At least four columns each are needed: three columns take 12, plus 4 for gaps and 2 for the
  // prefix, so a width of 17 already gives records.
  if (available < 4 * columns) return std::nullopt;
  for (auto& w : widths) w = std::max<size_t>(w, 4);
  auto sum_capped = [&](size_t cap) {
    size_t s = 0;
    for (size_t w : widths) s += std::min(w, cap);
    return s;
  };
  if (sum_capped(SIZE_MAX) > available) {
    const std::vector<size_t> wish = widths;
    // Searches for the largest cap on all columns whose sum still fits; 4 is known to fit from the
    // test above. For wishes 20, 20, 4 and 24 available, mid runs 12 (too wide), 8, 10 (both fit),
    // 11 (too wide), and the cap is 10.
    size_t lo = 4, hi = *std::max_element(wish.begin(), wish.end());
    while (lo < hi) {
      // Rounding up makes `lo = mid` advance even when `lo` and `hi` are neighbours; rounding down
      // would loop for ever there.
      size_t mid = lo + (hi - lo + 1) / 2;
      if (sum_capped(mid) <= available) lo = mid;
      else hi = mid - 1;
    }
    size_t total = 0;
    for (auto& w : widths) total += (w = std::min(w, lo));
    size_t leftover = available - total;
    // One pass is enough: a cap one higher did not fit, so fewer columns are left over than there
    // are capped ones.
    for (size_t c = 0; c < columns && leftover > 0; ++c)
      if (widths[c] < wish[c]) {
        ++widths[c];
        --leftover;
      }
  }
  return widths;
}

std::vector<Line> render_table(const ParsedTable& table, size_t width, std::string_view prefix) {
  std::vector<Line> out;
  // Widths mean the grid form: header, heavy rule, then the rows with a light rule between them.
  // Without widths the records below are used.
  if (auto widths = fitted_widths(table, width)) {
    render_table_row(out, table.header, *widths, table.alignments, prefix, accent_bold());
    out.push_back(separator_line(*widths, /*heavy=*/true));
    for (size_t r = 0; r < table.rows.size(); ++r) {
      if (r > 0) out.push_back(separator_line(*widths, /*heavy=*/false));
      render_table_row(out, table.rows[r], *widths, table.alignments, "  ", Style{});
    }
    return out;
  }
  const size_t name_width = std::max<size_t>(width > 2 ? width - 2 : 0, 1);
  const size_t value_width = std::max<size_t>(width > 4 ? width - 4 : 0, 1);
  if (table.rows.empty()) {
    for (const auto& name : table.header) render_record_field(out, name, nullptr, name_width, value_width, prefix);
    return out;
  }
  for (size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0)
      out.push_back(Line(
          {Span{.text = "  " + repeat("\u2500", width > 2 ? width - 2 : 0), .style = Style{.add = modifier::kDim}}}));
    // The header names are repeated for every row, because a record stands by itself.
    for (size_t c = 0; c < table.header.size(); ++c)
      render_record_field(out, table.header[c], &table.rows[r][c], name_width, value_width, prefix);
  }
  return out;
}

std::optional<TableRun> render_table_run(const std::vector<Line>& lines, size_t start, size_t width,
                                         size_t* no_table_before) {
  if (no_table_before != nullptr && start < *no_table_before) return std::nullopt;
  if (start + 1 >= lines.size()) return std::nullopt;
  auto first = table_line_source(lines[start]);
  auto second = table_line_source(lines[start + 1]);
  // The cheap character test comes before the parser, which then sees only a likely header and
  // delimiter row. Most line pairs of ordinary text stop here.
  if (!first || !second || !could_be_delimiter_row(second->second) ||
      !parse_table(first->second + "\n" + second->second))
    return std::nullopt;
  std::string joined = first->second + "\n" + second->second;
  // The skip at the end counts table rows as entries of `lines`, which holds only if no entry
  // contains a line break of its own.
  bool one_row_a_line = first->second.find_first_of("\r\n") == std::string::npos &&
                        second->second.find_first_of("\r\n") == std::string::npos;
  size_t end = start + 2;
  while (end < lines.size()) {
    auto src = table_line_source(lines[end]);
    // A line without a bar closes the run and is left to the caller, even where Markdown would
    // accept it as a one-cell row.
    if (!src || src->second.find('|') == std::string::npos) break;
    one_row_a_line &= src->second.find_first_of("\r\n") == std::string::npos;
    joined += "\n" + src->second;
    ++end;
  }
  // Filled only when a single table is followed by other text. A start at 0 with two body rows
  // then raises `no_table_before` to 3, the last body row, so starts 0 to 2 are skipped from then
  // on.
  std::optional<size_t> rows_before_text;
  auto table = parse_reporting_by_columns(joined, kColumnsPerParse, &rows_before_text);
  if (!table) {
    // The table ended at a line that starts something else, and that text after it spoils every
    // table starting on a line of it early enough to end at the same line: rows are told from
    // other lines each by itself, so such a table ends there too, and the run ends at the same
    // line for it. None of those starts is tried again.
    if (no_table_before != nullptr && rows_before_text && one_row_a_line)
      *no_table_before = std::max(*no_table_before, start + *rows_before_text + 1);
    return std::nullopt;
  }
  // `consumed` counts source lines, not lines laid out, so the caller can move on by it.
  return TableRun{.consumed = end - start, .lines = render_table(*table, width, first->first)};
}

}  // namespace dovek_tui::markdown_table
