#pragma once

// The workspace diff as styled lines, and the keys of its scrollable full-screen view.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_tui::diff_viewer {

using custom_terminal::buffer::Line;

// One line of a unified diff (without its line break), its controls shown as spaces.
Line diff_line(std::string_view line);
// One styled line per line of the text.
std::vector<Line> render_diff_text(std::string_view text);

struct DiffViewer {
  std::vector<Line> lines;
  size_t scroll = 0;
  uint16_t height = 0;  // content rows at the last drawing

  size_t page() const { return height > 0 ? height : 1; }
  size_t max_scroll() const { return lines.size() > height ? lines.size() - height : 0; }
  // True when the view is to close.
  bool handle_key(const custom_terminal::input::Key& key);
};

}  // namespace dovek_tui::diff_viewer
