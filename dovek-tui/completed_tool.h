#pragma once

// The cell of a finished tool call: a compact form for the scrollback, which for some tools puts
// a short summary in place of the raw output, and, when that leaves something out, a full form
// for the transcript view.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/tail.h"
#include "dovek-tui/tool_cell/cell.h"
#include "dovek-tui/tool_cell/truncate.h"
#include "formats/json_value.h"

namespace dovek_protocol::v1 {
struct ShellCommand;
}

namespace dovek_tui::completed_tool {

// The items a web-style call's arguments list: under each of its list keys ("search_query",
// "news_query", "literature_search_query", "open", "click", "find", "finance", "places_query"),
// the first of "q", "utc_offset", "ticker", "ref_id" that each object element holds, when it is a
// string.
std::vector<std::string> argument_items(const dovek_formats::json::Value& arguments);
// The same under the given list keys, in their order.
std::vector<std::string> argument_items(const dovek_formats::json::Value& arguments,
                                        std::initializer_list<std::string_view> keys);

// The output as entries: one per line, except that a patch's body rows join the header above
// them.
std::vector<std::string> output_entries(std::string_view name, std::string_view text);

// The finished cell of a call: its compact lines, shortened, and the full lines the transcript
// view shows instead when they differ. `shell` is the call's command and state, when it ran one.
tool_cell::TruncatedCell summary_lines(tool_cell::ToolSurface surface, std::string_view name,
                                       const dovek_formats::json::Value& arguments, const tail::OutputTail& output,
                                       const dovek_protocol::v1::ShellCommand* shell, bool succeeded);

}  // namespace dovek_tui::completed_tool
