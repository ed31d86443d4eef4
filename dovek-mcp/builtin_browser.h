#pragma once

// The built-in browser server's own definitions of its tools, offered before the server runs.

#include <string>
#include <vector>

#include "formats/json_value.h"

namespace dovek_mcp::builtin_browser {

inline constexpr std::string_view kArtifactDescription =
    "Optional artifact basename, at most 120 ASCII bytes: letters, digits, underscores, hyphens and single dots "
    "between name segments (example: screenshot.png). Paths are rejected. Saved in the browser session directory; "
    "use the returned path to read or copy the file.";

struct ToolDefinition {
  std::string name;
  std::string description;
  dovek_formats::json::Value input_schema;
};

// The 21 tools in their fixed order.
std::vector<ToolDefinition> tool_definitions();

}  // namespace dovek_mcp::builtin_browser
