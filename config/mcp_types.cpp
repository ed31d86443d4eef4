/*
 * Turns both enumerations into text by looking up the spellings tied to them by their describe
 * overloads.
 */
#include "config/mcp_types.h"

namespace dovek_config::mcp_types {

std::string_view to_string(McpServerTransport t) { return dovek_formats::enum_name(t); }

std::string_view to_string(McpServerCapability c) { return dovek_formats::enum_name(c); }

}  // namespace dovek_config::mcp_types
