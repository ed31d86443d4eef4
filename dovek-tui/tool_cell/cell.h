#pragma once

// A finished tool call as transcript lines: a header that says what was done and whether it
// worked, then what the call produced. Also the small renderers the transcript shares with tool
// cells: read-shaped summaries and their child lines, the running Exploring header, diff rows,
// the attachment line of a user message and word-wrapped lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/display/patch.h"
#include "formats/json_value.h"

namespace dovek_tui::tool_cell {

using custom_terminal::buffer::Line;
using custom_terminal::buffer::Span;
using custom_terminal::buffer::Style;
using dovek_formats::json::Value;

// The surface a call ran on: 0 unspecified, 1 native, 2 browser, 3 and above computer.
using ToolSurface = uint8_t;
inline constexpr ToolSurface kSurfaceUnspecified = 0;
inline constexpr ToolSurface kSurfaceNative = 1;
inline constexpr ToolSurface kSurfaceBrowser = 2;
inline constexpr ToolSurface kSurfaceComputer = 3;

// "• " green bold, or "✘ " red bold.
Span status_glyph(bool succeeded);
// Bold text in the accent colour of the theme in force.
Style accent_bold();

std::vector<Line> render_tool_cell_for_surface(ToolSurface surface, std::string_view name, const Value& arguments,
                                               const std::vector<std::string>& output, bool succeeded);

// "Server: Tool" for an MCP name, the fixed label of a known tool, else the humanized name.
std::string surface_label(std::string_view name);
// "_" and "-" runs become one space, none at the ends; a lower-case first letter is raised;
// "Tool" when nothing is left.
std::string humanize_tool_name(std::string_view text);

std::vector<Line> render_generic_cell(std::string_view name, const std::vector<std::string>& output, bool succeeded);
// The command cell: the header "{label} {first command line}", continuation lines behind "  │ ",
// then the output block.
std::vector<Line> output_lines(std::string_view command, const std::vector<std::string>& output, bool succeeded,
                               std::string_view label);
std::vector<Line> render_output_block(const std::vector<std::string>& output);

bool is_read_shape(std::string_view name);
std::optional<Line> read_shape_summary(std::string_view name, const Value& arguments);
Line render_find_summary(const Value& arguments);
Line render_grep_summary(const Value& arguments);
Line render_list_summary(const Value& arguments);
Line render_read_summary(const Value& arguments);
std::string find_target(const Value& arguments);
// "  └ " dim, then the line's spans.
Line explored_child_line(const Line& line);

std::vector<Line> render_diff_lines(const std::vector<dovek_tui::display::patch::DiffLine>& rows);

// "• Exploring", its letters brightened by a wave that crosses the word every two seconds.
Line exploring_header_line(std::optional<std::chrono::nanoseconds> elapsed);

// "  • {label} ({mime}, {KB} KB)" dim; images are labelled "[Image #{index}]".
Line attachment_line(size_t index, std::string_view mime, std::optional<std::string_view> name, uint64_t bytes);

// The text's lines word-wrapped to the width, each piece one line of one span in the style.
std::vector<Line> wrapped_styled_lines(std::string_view text, size_t width, const Style& style);

// Runs of white space and control characters as one space, at most 240 characters, trimmed.
std::string collapse_whitespace(std::string_view text);

}  // namespace dovek_tui::tool_cell
