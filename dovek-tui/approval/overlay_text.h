#pragma once

// The approval overlay's block of text: a bold title and the body wrapped to the width.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::approval::overlay {

// The title line (one span per title line, bold), then each body line wrapped to
// max(width, 1) by optimal fit at the Unicode line-break opportunities; an empty body line stays
// one empty line, and no line follows a final line feed.
std::vector<custom_terminal::buffer::Line> title_and_body_lines(std::string_view title, std::string_view body,
                                                                uint16_t width);

}  // namespace dovek_tui::approval::overlay
