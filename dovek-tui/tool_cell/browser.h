#pragma once

// Tool calls on the browser surface: a header that names the browser action in plain words and a
// digest of the report the browser tool returns (its "### " sections reduced to at most fifteen
// lines), instead of the report itself.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "formats/json_value.h"

namespace dovek_tui::tool_cell {

std::vector<custom_terminal::buffer::Line> render_browser_cell(std::string_view name,
                                                               const dovek_formats::json::Value& arguments,
                                                               const std::vector<std::string>& output, bool succeeded);

// The header text of a call that succeeded.
std::string browser_action_label(std::string_view name, const dovek_formats::json::Value& arguments);

std::vector<std::string> browser_digest(const std::vector<std::string>& output);

// The first key whose value is a non-empty string: line breaks as spaces, at most 120 characters.
std::optional<std::string> first_string_arg(const dovek_formats::json::Value& arguments,
                                            std::initializer_list<std::string_view> keys);

std::vector<std::string> section_body_lines(const std::vector<std::string>& lines);
std::vector<std::string> render_section(std::string_view heading, const std::vector<std::string>& lines);
// The first `head` and last `tail` entries around "… +{N} lines" when the list is longer.
std::vector<std::string> elide_middle(std::vector<std::string> list, size_t head, size_t tail);

}  // namespace dovek_tui::tool_cell
