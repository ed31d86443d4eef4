#pragma once

// Lines of the viewport's live area fitted to its width.

#include <cstdint>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::drawing::render {

// The line cut at a grapheme boundary to `width` cells, spans and styles kept: a grapheme holding
// a control character shows as one space; when the line was wider than the width the last cell
// goes to a "…" span of the default style (none for a width of 0), and the spans after the cut
// keep their place with an empty text.
dovek_tui::custom_terminal::buffer::Line truncate_line_to_width(dovek_tui::custom_terminal::buffer::Line line,
                                                                uint16_t width);

}  // namespace dovek_chat::app::drawing::render
