#include "config/mcp_types.h"

namespace dovek_config::mcp_types {

std::string_view to_string(McpServerTransport t) { return kTransportNames[static_cast<size_t>(t)]; }

std::string_view to_string(McpServerCapability c) { return kCapabilityNames[static_cast<size_t>(c)]; }

}  // namespace dovek_config::mcp_types
