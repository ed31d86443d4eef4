#pragma once

// The memory dialog's simple views: one styled line on one row, and a title, body and footer hint.

#include <cstdint>
#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::memory_dialog {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

// Draws `line` on screen row `row` across the area's width; nothing when the row is at or below
// the area's bottom edge.
void render_line_at(Buffer& buffer, const Rect& area, uint16_t row, const Line& line);

// The title in bold on the top row, as many body lines as fit between it and the bottom row, and
// the footer in the muted colour on the bottom row (drawn last, so on a one-row area it wins).
void render_dialog_text(const Rect& area, Buffer& buffer, std::string_view title, std::string_view body,
                        std::string_view footer);

}  // namespace dovek_tui::memory_dialog
