#pragma once

// Pieces of the summary of a completed tool call.

#include <string>
#include <vector>

#include "formats/json_value.h"

namespace dovek_tui::completed_tool {

// The items a web-style call's arguments list: under each of its list keys ("search_query",
// "news_query", "literature_search_query", "open", "click", "find", "finance", "places_query"),
// the first of "q", "utc_offset", "ticker", "ref_id" that each object element holds, when it is a
// string.
std::vector<std::string> argument_items(const dovek_formats::json::Value& arguments);

}  // namespace dovek_tui::completed_tool
