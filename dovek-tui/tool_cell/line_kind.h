#pragma once

// The class of a rendered tool-cell line, as the transcript's layout tells command headers and
// their continuation lines from the rest.

#include <cstdint>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::tool_cell {

enum class ToolLineKind : uint8_t { CommandHeader, CommandContinuation, PlainLine };

// A command header: a status glyph ("• " green bold, or "✘ " red bold) and, as its third span,
// " " in accent blue and bold. A continuation: first span exactly "  │ ".
ToolLineKind line_kind(const custom_terminal::buffer::Line& line);

}  // namespace dovek_tui::tool_cell
