/*
 * Small helpers for drawing and wrapping styled lines, for leaving git's directory out of a walk,
 * and for sorting names.
 */
#include "dovek-tui/helpers.h"

#include <algorithm>

#include "dovek-tui/text/wrap.h"
#include "text/ascii.h"

namespace dovek_tui::helpers {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;

void draw_row(const custom_terminal::buffer::Rect& area, custom_terminal::buffer::Buffer& buffer, uint16_t row,
              const Line& line) {
  // A row below the area is dropped, so callers may pass more rows than fit.
  if (row >= area.height) return;
  buffer.set_line(area.x, static_cast<uint16_t>(area.y + row), line, area.width);
}

void push_wrapped(std::vector<Line>& lines, size_t width, std::string_view text,
                  const custom_terminal::buffer::Style& style) {
  // A width of 0 is raised to 1. The ranges are byte offsets into text, and the lines are appended
  // to those already there.
  for (const auto& r : text::wrap_ranges(text, std::max<size_t>(width, 1), text::WrapSettings{}))
    lines.push_back(Line({Span{.text = std::string(text.substr(r.start, r.end - r.start)), .style = style}}));
}

// True means keep. Only the last path component is compared, so ".gitignore" is kept.
bool skip_git_dir(const std::filesystem::path& entry) { return entry.filename() != ".git"; }

bool name_order(std::string_view a, std::string_view b) {
  bool folded_less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned, so bytes above 127 sort after ASCII even where char is signed.
    return static_cast<unsigned char>(dovek_text::ascii_lower(x)) <
           static_cast<unsigned char>(dovek_text::ascii_lower(y));
  });
  bool folded_greater = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
    return static_cast<unsigned char>(dovek_text::ascii_lower(x)) <
           static_cast<unsigned char>(dovek_text::ascii_lower(y));
  });
  // Names equal but for case fall through to a byte comparison, which puts "Readme" before
  // "readme" and leaves only identical names equal.
  if (folded_less || folded_greater) return folded_less;
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace dovek_tui::helpers
