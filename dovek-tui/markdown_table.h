#pragma once

// Markdown tables in a reply: parsed from the rows as written, and laid out for a width when the
// transcript is rendered (the same rows give a new layout at every width). Columns that cannot
// each get four columns of room are shown as records of name and value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::markdown_table {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Style;

enum class Alignment : uint8_t { None, Left, Center, Right };

struct ParsedTable {
  std::vector<Line> header;
  std::vector<Alignment> alignments;
  std::vector<std::vector<Line>> rows;  // each exactly as wide as the header
};

// The text as one table with nothing but white space after it, or nothing.
std::optional<ParsedTable> parse_table(std::string_view text);
// The same, a table of many columns parsed `columns_per_parse` columns at a time (0: all at once),
// so that its cost grows with its cells; `parse_table` takes kColumnsPerParse.
inline constexpr size_t kColumnsPerParse = 32;
std::optional<ParsedTable> parse_table_by_columns(std::string_view text, size_t columns_per_parse);

// A rendered reply line's prefix ("  " or "• ") and the text of its other spans.
std::optional<std::pair<std::string, std::string>> table_line_source(const Line& line);

void render_table_row(std::vector<Line>& out, const std::vector<Line>& cells, const std::vector<size_t>& widths,
                      const std::vector<Alignment>& alignments, std::string_view prefix, const Style& row_style);
Line separator_line(const std::vector<size_t>& widths, bool heavy);
void render_record_field(std::vector<Line>& out, const Line& name, const Line* value, size_t name_width,
                         size_t value_width, std::string_view prefix);
std::vector<Line> wrap_cell(const Line& cell, size_t width);

// The column widths for a table at `width` columns, or nothing when it needs the record form.
std::optional<std::vector<size_t>> fitted_widths(const ParsedTable& table, size_t width);

// The table laid out at `width` columns, its first line behind `prefix`.
std::vector<Line> render_table(const ParsedTable& table, size_t width, std::string_view prefix);

struct TableRun {
  size_t consumed = 0;
  std::vector<Line> lines;
};
// When a table starts at `lines[start]`: the number of lines it spans and their layout at
// `width` columns. A caller that walks the lines forward passes `no_table_before`, starting at 0:
// starts before it are known to give no table, and a run that gives none may raise it.
std::optional<TableRun> render_table_run(const std::vector<Line>& lines, size_t start, size_t width,
                                         size_t* no_table_before = nullptr);

}  // namespace dovek_tui::markdown_table
