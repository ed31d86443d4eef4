#pragma once

// Small pieces shared by dialogs, the mention search and the syntax-theme list.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::helpers {

// The line at row `row` of the area, at most the area's width; nothing below its last row.
void draw_row(const custom_terminal::buffer::Rect& area, custom_terminal::buffer::Buffer& buffer, uint16_t row,
              const custom_terminal::buffer::Line& line);

// The text wrapped to `width` (at least 1), each row one line of the style.
void push_wrapped(std::vector<custom_terminal::buffer::Line>& lines, size_t width, std::string_view text,
                  const custom_terminal::buffer::Style& style);

// Whether a directory walk may list or enter the entry: everything but ".git" itself.
bool skip_git_dir(const std::filesystem::path& entry);

// ASCII-case-insensitive order, then byte order between names that fold equal.
bool name_order(std::string_view a, std::string_view b);

}  // namespace dovek_tui::helpers
