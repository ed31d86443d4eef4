/*
 * Turns styled lines into terminal cells: outside text loses its control sequences, is split into
 * graphemes, and each grapheme lands in one cell with its style merged in. A whole line goes span
 * by span through the clipped text writer, which hands back the column where the next span starts.
 * Links are laid over cells already drawn, so text has to be written first; writing again replaces
 * the symbol and drops the link. The width measure skips those link sequences.
 */
#include "dovek-tui/custom_terminal/buffer.h"

#include <algorithm>

#include "dovek-tui/text/width.h"
#include "text/terminal.h"
#include "text/utf8.h"

namespace dovek_tui::custom_terminal::buffer {

namespace {

// Tests decoded characters, not bytes: U+009B is a control, yet its byte 0x9B is also an ordinary
// continuation byte in other characters.
bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = dovek_text::decode(s, i);
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return true;
    i += d.len;
  }
  return false;
}

// Outside text made safe for cells: no terminal control, and no line feed or tab either.
std::string cell_text(std::string_view text) {
  std::string clean = dovek_text::strip_terminal_controls(text);
  std::replace_if(
      clean.begin(), clean.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return clean;
}

bool is_plain(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
}

}  // namespace

Style Style::patch(const Style& over) const {
  Style s = *this;
  if (over.fg) s.fg = over.fg;
  if (over.bg) s.bg = over.bg;
  if (over.underline) s.underline = over.underline;
  // The later style's say on a modifier displaces the earlier one. Bold in `add` (0x1), patched
  // with `sub` bold and `add` italic (0x4), gives add 0x4 and sub 0x1.
  s.add = static_cast<Modifiers>((s.add & ~over.sub) | over.add);
  s.sub = static_cast<Modifiers>((s.sub & ~over.add) | over.sub);
  return s;
}

Line Line::raw(std::string_view text) {
  Line l;
  if (!text.empty()) l.spans.push_back(Span{.text = std::string(text), .style = {}});
  return l;
}

size_t Line::width() const {
  size_t w = 0;
  for (const auto& s : spans) w += dovek_tui::text::display_width(s.text);
  return w;
}

// Summed in 32 bits, so y 65530 with height 10 gives 65535 instead of wrapping to 4.
uint16_t Rect::bottom() const { return static_cast<uint16_t>(std::min<uint32_t>(uint32_t{y} + height, 65535)); }

void Cell::set_symbol(std::string_view text) {
  if (is_plain(text)) symbol.assign(text);
  else symbol = cell_text(text);
}

void Cell::set_style(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  if (style.underline) underline = *style.underline;
  // Removal comes last, so a modifier present in both sets ends up off.
  modifiers = static_cast<Modifiers>((modifiers | style.add) & ~style.sub);
}

bool Cell::blank() const {
  return modifiers == 0 && !skip && symbol.size() == 1 && symbol[0] == ' ' && fg.index() == 0 && bg.index() == 0 &&
         underline.index() == 0;
}

size_t symbol_width(std::string_view symbol) {
  if (symbol.size() == 1) return 1;
  if (symbol.find('\x1b') == std::string_view::npos) return dovek_tui::text::display_width(symbol);
  std::string visible;
  for (size_t i = 0; i < symbol.size();) {
    if (symbol[i] == '\x1b' && i + 1 < symbol.size() && symbol[i + 1] == ']') {
      // An unterminated sequence swallows the rest of the symbol. For a linked "ab", both the
      // opening and closing sequences are dropped and the width is 2.
      size_t bel = symbol.find('\x07', i + 2);
      i = bel == std::string_view::npos ? symbol.size() : bel + 1;
      continue;
    }
    visible.push_back(symbol[i++]);
  }
  // What is left, a stray escape included, counts grapheme by grapheme.
  size_t width = 0;
  dovek_tui::text::GraphemeIterator it(visible);
  for (auto g = it.next(); !g.empty(); g = it.next()) width += dovek_tui::text::grapheme_width(g);
  return width;
}

Buffer Buffer::with_lines(uint16_t width, const std::vector<Line>& lines) {
  Buffer b(Rect{.x = 0, .y = 0, .width = width, .height = static_cast<uint16_t>(lines.size())});
  for (size_t i = 0; i < lines.size(); ++i) b.set_line(0, static_cast<uint16_t>(i), lines[i], width);
  return b;
}

void Buffer::resize(Rect area) {
  area_ = area;
  // Cells keep their index, not their position: going from 4 columns to 2, the cell at (0, 1) of
  // an area at the origin has index 4 and shows up at (0, 2).
  cells_.resize(area.area());
}

void Buffer::reset() {
  for (auto& c : cells_) c.reset();
}

uint16_t Buffer::set_stringn(uint16_t x, uint16_t y, std::string_view text, size_t max_width, const Style& style) {
  if (y < area_.y || y >= area_.bottom() || x < area_.x) return x;
  // First column not to be written. With an 80-column area at 0, x 75 and `max_width` 10, it is
  // 80, not 85.
  const size_t right = std::min<size_t>(area_.x + size_t{area_.width}, x + max_width);
  size_t col = x;
  if (is_plain(text)) {
    // Printable ASCII: one byte, one column each.
    for (char ch : text) {
      if (col + 1 > right) break;
      Cell& c = cells_[index_of(static_cast<uint16_t>(col), y)];
      c.symbol.assign(1, ch);
      c.set_style(style);
      ++col;
    }
    return static_cast<uint16_t>(col);
  }
  const std::string clean = cell_text(text);
  dovek_tui::text::GraphemeIterator it(clean);
  for (std::string_view g = it.next(); !g.empty(); g = it.next()) {
    size_t w = dovek_tui::text::grapheme_width(g);
    if (w == 0) continue;
    // A wide grapheme is never split: at column 79 with `right` 80 it is left out, and this text
    // ends there.
    if (col + w > right) break;
    Cell& c = cells_[index_of(static_cast<uint16_t>(col), y)];
    c.symbol.assign(g);
    c.set_style(style);
    // The columns a wide symbol covers hold nothing of their own.
    for (size_t k = 1; k < w; ++k) cells_[index_of(static_cast<uint16_t>(col + k), y)].reset();
    col += w;
  }
  return static_cast<uint16_t>(col);
}

uint16_t Buffer::set_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width) {
  uint16_t col = x;
  size_t left = max_width;
  for (const auto& span : line.spans) {
    if (left == 0) break;
    uint16_t next = set_stringn(col, y, span.text, left, line.style.patch(span.style));
    // Counts columns actually used, so when a wide grapheme did not fit, a narrow one from the
    // next span can still take the last column.
    left -= std::min<size_t>(left, size_t{static_cast<uint16_t>(next - col)});
    col = next;
  }
  return col;
}

// `at` does no bounds check, so positions outside the buffer are filtered out here; symbols stay
// as they are.
void Buffer::set_style(Rect area, const Style& style) {
  for (uint16_t y = area.y; y < area.bottom(); ++y)
    for (uint16_t x = area.x; x < area.x + area.width; ++x)
      if (x >= area_.x && x < area_.x + area_.width && y >= area_.y && y < area_.bottom()) at(x, y).set_style(style);
}

bool paint_hyperlink(Buffer& buffer, uint16_t y, uint16_t from, uint16_t to, std::string_view url) {
  const Rect& a = buffer.area();
  // A BEL or ESC inside the URL would end the link sequence early and let the remainder reach the
  // terminal as output.
  if (url.empty() || has_control(url) || y < a.y || y >= a.bottom()) return false;
  to = std::min<uint16_t>(to, static_cast<uint16_t>(a.x + a.width));
  for (uint16_t x = std::max(from, a.x); x < to; ++x) {
    Cell& c = buffer.at(x, y);
    std::string linked = "\x1b]8;;";
    // Every cell carries a complete link, opened and closed, so it stays correct when drawn
    // without its neighbours.
    linked.append(url).append("\x07").append(c.symbol).append("\x1b]8;;\x07");
    c.symbol = std::move(linked);
    c.modifiers |= modifier::kUnderlined;
  }
  return true;
}

}  // namespace dovek_tui::custom_terminal::buffer
