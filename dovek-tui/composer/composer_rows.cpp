/*
 * Paints the composer box into a cell buffer: first the shading, then row by row the prompt glyph,
 * the text and the accents over parts of it. Nothing is kept between calls; what is shown follows
 * from the theme and the ComposerRows passed in. Later draws overwrite earlier ones, so the order
 * of the steps matters.
 */
#include "dovek-tui/composer/composer_rows.h"

#include <algorithm>

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::composer::composer_rows {

using namespace custom_terminal::buffer;

void render_composer(Buffer& buf, Rect pane, const ComposerRows& in) {
  if (pane.width == 0 || pane.height == 0) return;
  const bool light = theme::theme() == theme::Theme::Light;
  const Color box = light ? Rgb{236, 236, 236} : Rgb{20, 22, 24};
  const Color accent = light ? Rgb{47, 127, 179} : Rgb{101, 173, 219};
  const Color orange = light ? Rgb{153, 82, 24} : Rgb{215, 153, 84};
  const uint16_t box_rows = static_cast<uint16_t>(std::min<size_t>(size_t{in.row_count} + 2, pane.height));
  for (uint16_t y = pane.y; y < pane.y + box_rows; ++y)
    for (uint16_t x = pane.x; x < pane.x + pane.width; ++x) {
      Cell& c = buf.at(x, y);
      c.reset();
      c.bg = box;
    }
  const uint16_t prompt_x = pane.width == 1 ? pane.x : static_cast<uint16_t>(pane.x + 1);
  const uint16_t text_x = static_cast<uint16_t>(pane.x + 3);
  // Text starts three columns in and leaves one blank at the right, so a pane 24 wide gives 20
  // columns. Under five columns the width is 0 rather than wrapping round, and only the prompt is
  // drawn.
  const size_t text_w = pane.width > 4 ? pane.width - 4 : 0;
  const Style plain{.bg = box};
  const Style hi{.fg = accent, .bg = box};
  const Style dim{.bg = box, .add = modifier::kDim};
  for (size_t i = 0; i < in.rows.size() && i < in.row_count; ++i) {
    if (1 + i + 1 >= box_rows) break;  // text stops before the box's last row
    const auto y = static_cast<uint16_t>(pane.y + 1 + i);
    const bool first = in.scroll_offset == 0 && i == 0;
    if (first && in.shell_mode) buf.set_stringn(prompt_x, y, "! ", 2, Style{.fg = orange, .bg = box});
    else buf.set_stringn(prompt_x, y, first ? "→ " : "  ", 2, plain);
    if (text_w == 0) continue;
    text::ByteRange r = in.rows[i];
    // The prompt already shows "! ", so the typed '!' and one blank after it are skipped: "!ls"
    // and "! ls" look the same.
    if (first && in.shell_mode && r.start < r.end && in.text[r.start] == '!') {
      ++r.start;
      if (r.start < r.end && in.text[r.start] == ' ') ++r.start;
    }
    std::string_view row = in.text.substr(r.start, r.end - r.start);
    if (first && in.placeholder) {
      buf.set_stringn(text_x, y, kPlaceholder, text_w, dim);
      if (in.suggestion) continue;
    } else if (in.suggestion) {
      buf.set_stringn(text_x, y, row, text_w, dim);
      continue;
    } else {
      buf.set_stringn(text_x, y, row, text_w, plain);
    }
    // Highlights over [a, b) of the row, in row offsets.
    auto paint = [&](size_t a, size_t b) {
      a = std::min(a, row.size());
      b = std::min(b, row.size());
      if (a >= b) return;
      // Offsets count bytes but cells count columns, so the text before the highlight is measured
      // to find where it starts.
      size_t col = text::display_width(row.substr(0, a));
      if (col >= text_w) return;
      buf.set_stringn(static_cast<uint16_t>(text_x + col), y, row.substr(a, b - a), text_w - col, hi);
    };
    if (i < in.highlights.size())
      for (const auto& h : in.highlights[i]) paint(h.start, h.end);
    if (in.shell_mode) continue;
    if (first) {
      auto [known, len] = slash::known_command_prefix_len_with_skills(in.text, in.skills);
      if (known) paint(0, len - r.start);
    }
    // A mention wrapped over two rows is painted in both: {12, 22} over rows {0, 15} and {15, 30}
    // paints 12 to 15, then 0 to 7.
    for (const auto& m : in.skill_mentions)
      if (m.end > r.start && m.start < r.end) paint(m.start > r.start ? m.start - r.start : 0, m.end - r.start);
  }
}

}  // namespace dovek_tui::composer::composer_rows
