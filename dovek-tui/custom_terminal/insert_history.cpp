#include "dovek-tui/custom_terminal/insert_history.h"

#include <algorithm>
#include <charconv>

#include "dovek-tui/scrollback.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::custom_terminal::insert_history {

namespace {

using buffer::Cell;
using buffer::Color;
using buffer::Modifiers;
using terminal::append_color;
using terminal::append_colors;
using terminal::append_move_to;

void append_uint(std::string& out, unsigned n) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Text from outside, inert: no control sequence, no line feed or tab that would move the cursor
// out of the rows this line was measured for, and no ill-formed byte, which was measured as one
// U+FFFD and which a terminal could take for a C1 control.
std::string history_text(std::string_view text) {
  bool checked = false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unsafe = u < 0x20 || u == 0x7F || u == 0xC2;
    // The whole text is checked once, at its first byte beyond ASCII.
    if (!unsafe && u >= 0x80 && !checked) {
      checked = true;
      unsafe = !dovek_text::is_valid_utf8(text);
    }
    if (unsafe) {
      std::string clean = dovek_text::strip_terminal_controls(text);
      std::replace_if(
          clean.begin(), clean.end(), [](char ch) { return ch == '\n' || ch == '\t'; }, ' ');
      return clean;
    }
  }
  return std::string(text);
}

// The rows of path B are written cell by cell like frames, with the underline colour tracked as
// well. Every cell that differs from a blank one is written, blank-looking cells in a colour
// included, so that a shaded row keeps its shade to its end; cells a wide symbol covers are not.
void append_row_cells(std::string& out, const terminal::Buffer& row, bool colour) {
  const buffer::Cell blank;
  terminal::Pen pen{.colour = colour};
  Color ul;
  std::optional<uint16_t> last;
  const auto& cells = row.content();
  size_t to_skip = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    // Without colour a cell that differs only in its colours shows as a blank one.
    const bool shown = colour ? !(c == blank) : c.symbol != blank.symbol || c.modifiers != 0;
    const bool put = !c.skip && to_skip == 0 && shown;
    to_skip = to_skip > 0 ? to_skip - 1 : std::max<size_t>(buffer::symbol_width(c.symbol), 1) - 1;
    if (!put) continue;
    const auto x = static_cast<uint16_t>(row.area().x + i);
    if (!(last && *last + 1 == x)) append_move_to(out, x, 0);
    last = x;
    pen.change(out, c.modifiers, c.fg, c.bg);
    if (colour && c.underline != ul) {
      append_color(out, c.underline, 58);
      ul = c.underline;
    }
    out.append(c.symbol);
  }
  out.append(colour ? "\x1b[39m\x1b[49m\x1b[59m\x1b[0m" : "\x1b[0m");
}

size_t rows_of(const Line& line, size_t wrap) {
  size_t w = std::max<size_t>(line.width(), 1);
  return (w + wrap - 1) / wrap;
}

}  // namespace

void SetScrollRegion::append_to(std::string& out) const {
  out.append("\x1b[");
  append_uint(out, top);
  out.push_back(';');
  append_uint(out, bottom);
  out.push_back('r');
}

void append_history_line(std::string& out, const Line& line, bool colour) {
  terminal::Pen pen{.colour = colour};
  for (const auto& span : line.spans) {
    buffer::Style st = span.style;
    // The line's style laid under the span's: the line's colours win where it has them.
    if (line.style.fg) st.fg = line.style.fg;
    if (line.style.bg) st.bg = line.style.bg;
    if (line.style.underline) st.underline = line.style.underline;
    Modifiers add = static_cast<Modifiers>((span.style.add & ~line.style.sub) | line.style.add);
    Modifiers sub = static_cast<Modifiers>((span.style.sub & ~line.style.add) | line.style.sub);
    pen.change(out, static_cast<Modifiers>(add & ~sub), st.fg.value_or(Color{}), st.bg.value_or(Color{}));
    out.append(history_text(span.text));
  }
  out.append(colour ? "\x1b[39m\x1b[49m\x1b[0m" : "\x1b[0m");
}

std::vector<terminal::Buffer> physical_rows(const std::vector<Line>& lines, uint16_t width) {
  std::vector<terminal::Buffer> rows;
  const uint16_t w = std::max<uint16_t>(width, 1);
  // The rows the transcript measures, so that a shaded line is shaded across each row and a
  // line wider than a buffer row can hold still arrives whole.
  for (const auto& line : lines)
    for (auto& row : scrollback::covered::physical_rows(line, w)) rows.push_back(std::move(row));
  return rows;
}

IoResult write_history_row(Terminal& t, const terminal::Buffer& row) {
  std::string out = "\x1b[1;1H\x1b[2K";
  append_row_cells(out, row, t.colour());
  return t.write(out);
}

IoResult insert_history_lines(Terminal& t, const std::vector<Line>& lines) {
  if (lines.empty()) return {};
  buffer::Rect area = t.viewport_area();
  // Room at the top: a viewport on row 0 moves down one row when the screen has one to spare.
  if (area.y == 0) {
    auto size = t.size();
    if (!size) return std::unexpected(size.error());
    if (area.height < size->height) {
      uint16_t visible = std::min<uint16_t>(t.history_rows_visible(), 1);
      t.set_viewport_area(buffer::Rect{.x = area.x, .y = 1, .width = area.width, .height = area.height});
      t.set_history_rows_visible(visible);
      t.invalidate_previous_buffer();
      area = t.viewport_area();
      // Row 0 still shows the viewport's old first row; it is history now, and blank.
      if (auto r = t.write("\x1b[1;1H\x1b[2K"); !r) return r;
    }
  }
  const uint16_t wrap = std::max<uint16_t>(area.width, 1);
  const std::vector<Line> rendered = scrollback::render_cell_lines(lines, wrap, /*scrollback=*/true);
  const uint16_t y = area.y;
  bool path_a = y > 1;
  if (!path_a) {
    auto size = t.size();
    if (!size) return std::unexpected(size.error());
    path_a = std::min<uint32_t>(uint32_t{y} + area.height, 65535) < size->height;
  }
  std::string out;
  if (path_a) {
    uint32_t screen = 0;
    if (auto s = t.size()) screen = s->height;
    uint64_t total = 0;
    for (const auto& l : rendered) total += rows_of(l, wrap);
    const uint32_t bottom = area.bottom();
    uint16_t top = y;
    if (bottom < screen) {
      const uint16_t k = static_cast<uint16_t>(std::min<uint64_t>(screen - bottom, total));
      SetScrollRegion{.top = static_cast<uint16_t>(y + 1), .bottom = static_cast<uint16_t>(screen)}.append_to(out);
      append_move_to(out, 0, y);
      for (uint16_t i = 0; i < k; ++i) out.append("\x1bM");
      out.append("\x1b[r");
      top = static_cast<uint16_t>(y + k);
      // Flushed here, so that a failure from now on is known to follow the reverse index.
      if (auto r = t.write_and_flush(out); !r) {
        // The screen may have moved under the viewport: its next frame repaints everything.
        t.invalidate_previous_buffer();
        return r;
      }
      out.clear();
    }
    SetScrollRegion{.top = 1, .bottom = top}.append_to(out);
    append_move_to(out, 0, static_cast<uint16_t>(y > 0 ? y - 1 : 0));
    for (const auto& line : rendered) {
      out.append("\r\n");
      const size_t rows = rows_of(line, wrap);
      if (rows > 1) {
        out.append(
            "\x1b"
            "7");
        for (size_t i = 1; i < rows; ++i) out.append("\x1b[1B\x1b[1G\x1b[K");
        out.append(
            "\x1b"
            "8");
      }
      if (t.colour()) {
        if (line.style.fg && line.style.bg) append_colors(out, *line.style.fg, *line.style.bg);
        else if (line.style.fg) append_color(out, *line.style.fg, 38);
        else if (line.style.bg) append_color(out, *line.style.bg, 48);
      }
      out.append("\x1b[K");
      append_history_line(out, line, t.colour());
      if (out.size() >= 32 * 1024) {
        if (auto r = t.write(out); !r) {
          if (top != y) t.invalidate_previous_buffer();
          return r;
        }
        out.clear();
      }
    }
    out.append("\x1b[r");
    append_move_to(out, t.last_cursor_position().x, t.last_cursor_position().y);
    if (auto r = t.write_and_flush(out); !r) {
      if (top != y) t.invalidate_previous_buffer();
      return r;
    }
    if (bottom < screen) {
      // The viewport's content moved with it on screen, so the previous buffer still holds.
      t.set_viewport_area(buffer::Rect{.x = area.x, .y = top, .width = area.width, .height = area.height});
    }
    t.count_history_rows(total);
    const uint16_t t16 = static_cast<uint16_t>(total);
    if (t16 != 0)
      t.set_history_rows_visible(
          static_cast<uint16_t>(std::min<uint32_t>(uint32_t{t.history_rows_visible()} + t16, 65535)));
    return {};
  }
  // Path B: the viewport fills the screen from row 0 or 1; rows go through the top row.
  auto rows = physical_rows(rendered, wrap);
  auto size = t.size();
  if (!size) return std::unexpected(size.error());
  out.append("\x1b[r");
  const terminal::Position cursor = t.last_cursor_position();
  const uint16_t last_row = size->height > 0 ? static_cast<uint16_t>(size->height - 1) : 0;
  if (auto r = t.write(out); !r) return r;
  for (const auto& row : rows) {
    std::string step;
    if (y == 0) {
      if (auto r = write_history_row(t, row); !r) return r;
      append_move_to(step, 0, last_row);
      step.append("\r\n");
      if (auto r = t.write(step); !r) return r;
    } else {
      append_move_to(step, 0, last_row);
      step.append("\r\n");
      if (auto r = t.write(step); !r) return r;
      if (auto r = write_history_row(t, row); !r) return r;
    }
  }
  std::string back;
  append_move_to(back, cursor.x, cursor.y);
  if (auto r = t.write(back); !r) return r;
  if (!area.empty()) {
    if (auto r = terminal::clear_viewport(t, area.x, area.y); !r) return r;
  }
  t.count_history_rows(rows.size());
  t.set_history_rows_visible(static_cast<uint16_t>(
      std::min<uint32_t>(uint32_t{t.history_rows_visible()} + std::min<size_t>(rows.size(), 65535), 65535)));
  return {};
}

}  // namespace dovek_tui::custom_terminal::insert_history
