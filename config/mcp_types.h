#pragma once

// The two enumerations of an MCP server entry, shared by the configured and the resolved forms.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_config::mcp_types {

enum class McpServerTransport : uint8_t { stdio, streamable_http };

enum class McpServerCapability : uint8_t { generic, browser };

// The spelling in config.toml, which is also the display form.
std::string_view to_string(McpServerTransport t);
std::string_view to_string(McpServerCapability c);

inline std::ostream& operator<<(std::ostream& os, McpServerTransport t) { return os << to_string(t); }
inline std::ostream& operator<<(std::ostream& os, McpServerCapability c) { return os << to_string(c); }

// Spellings in declaration order, read with the TOML forms: a string, or a one-entry table
// {spelling = {}} (or = []).
inline constexpr std::string_view kTransportNames[] = {"stdio", "streamable_http"};
inline constexpr std::string_view kCapabilityNames[] = {"generic", "browser"};

inline constexpr auto describe(dovek_formats::tag_t<McpServerTransport>) {
  return dovek_formats::enumeration<McpServerTransport>("McpServerTransport", kTransportNames).toml_form();
}
inline constexpr auto describe(dovek_formats::tag_t<McpServerCapability>) {
  return dovek_formats::enumeration<McpServerCapability>("McpServerCapability", kCapabilityNames).toml_form();
}

}  // namespace dovek_config::mcp_types
