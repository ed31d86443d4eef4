#include "dovek-tui/memory_dialog.h"

#include <algorithm>
#include <vector>

#include "dovek-tui/text/width.h"
#include "dovek-tui/theme.h"

namespace dovek_tui::memory_dialog {

namespace {

uint16_t saturating_add(uint16_t a, uint32_t b) { return static_cast<uint16_t>(std::min<uint32_t>(a + b, 65535)); }

// Line feeds end lines; a carriage return before one goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) out.push_back(line);
      break;
    }
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

void render_line_at(Buffer& buffer, const Rect& area, uint16_t row, const Line& line) {
  if (row >= area.bottom()) return;
  uint16_t width = static_cast<uint16_t>(std::min<uint32_t>(area.width, 65535u - area.x));
  uint16_t x = area.x;
  if (line.alignment && *line.alignment != custom_terminal::buffer::Alignment::Left) {
    size_t w = line.width();
    if (w < width) {
      size_t room = width - w;
      x = saturating_add(
          x, static_cast<uint32_t>(*line.alignment == custom_terminal::buffer::Alignment::Center ? room / 2 : room));
    }
  }
  buffer.set_line(x, row, line, static_cast<uint16_t>(width - (x - area.x)));
}

void render_dialog_text(const Rect& area, Buffer& buffer, std::string_view title, std::string_view body,
                        std::string_view footer) {
  using custom_terminal::buffer::Span;
  using custom_terminal::buffer::Style;
  render_line_at(
      buffer, area, area.y,
      Line({Span{.text = std::string(title), .style = Style{.add = custom_terminal::buffer::modifier::kBold}}}));
  auto lines = split_lines(body);
  size_t shown = area.height >= 2 ? std::min<size_t>(lines.size(), area.height - 2u) : 0;
  for (size_t i = 0; i < shown; ++i)
    render_line_at(buffer, area, saturating_add(area.y, static_cast<uint32_t>(i + 1)), Line::raw(lines[i]));
  if (area.height >= 1) {
    Style muted{.fg = theme::palette().muted};
    render_line_at(buffer, area, saturating_add(area.y, area.height - 1u),
                   Line({Span{.text = std::string(footer), .style = muted}}));
  }
}

}  // namespace dovek_tui::memory_dialog
