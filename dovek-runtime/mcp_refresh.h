#pragma once

// The rules by which the per-turn refresh of managed connectors judges what the managed-agents
// service lists. The refresh itself waits for the managed-agents client and the plugin
// connectors; until they exist no manager carries a refresh hook, so sessions keep the servers
// they started with.

#include <string>
#include <string_view>

namespace dovek_mcp::manager {
class McpManager;
}

namespace dovek_runtime::mcp_refresh {

// 1 to 64 bytes: segments of "a"-"z", "0"-"9" and "-", joined by single underscores.
bool is_valid_service_id(std::string_view id);

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped; at most 160 characters kept.
std::string sanitize_display_name(std::string_view name);

// "velmora_integrations", with one more "_" for as long as one of the manager's own (not
// managed) servers already has the name.
std::string failure_entry_name(const dovek_mcp::manager::McpManager& manager);

}  // namespace dovek_runtime::mcp_refresh
