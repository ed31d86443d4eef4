#pragma once

// The two enumerations of an MCP server entry, shared by the configured and the resolved forms.

#include <cstdint>
#include <ostream>
#include <string_view>

#include "formats/record.h"

namespace dovek_config::mcp_types {

enum class McpServerTransport : uint8_t { stdio, streamable_http };

enum class McpServerCapability : uint8_t { generic, browser };

// The spelling in config.toml, which is also the display form.
std::string_view to_string(McpServerTransport t);
std::string_view to_string(McpServerCapability c);

inline std::ostream& operator<<(std::ostream& os, McpServerTransport t) { return os << to_string(t); }
inline std::ostream& operator<<(std::ostream& os, McpServerCapability c) { return os << to_string(c); }

// Spellings in declaration order. The codecs below read them with the TOML rules: a string, or
// a one-entry table {spelling = {}} (or = []).
inline constexpr std::string_view kTransportNames[] = {"stdio", "streamable_http"};
inline constexpr std::string_view kCapabilityNames[] = {"generic", "browser"};

// Reads a unit enumeration the way the configuration file spells it; returns the index.
size_t read_toml_unit_variant(dovek_formats::In in, std::span<const std::string_view> names);

}  // namespace dovek_config::mcp_types

template <>
struct dovek_formats::Codec<dovek_config::mcp_types::McpServerTransport> {
  static void write(Writer& w, dovek_config::mcp_types::McpServerTransport v) {
    w.string(dovek_config::mcp_types::to_string(v));
  }
  static void read(In in, dovek_config::mcp_types::McpServerTransport& out) {
    out = static_cast<dovek_config::mcp_types::McpServerTransport>(
        dovek_config::mcp_types::read_toml_unit_variant(in, dovek_config::mcp_types::kTransportNames));
  }
};

template <>
struct dovek_formats::Codec<dovek_config::mcp_types::McpServerCapability> {
  static void write(Writer& w, dovek_config::mcp_types::McpServerCapability v) {
    w.string(dovek_config::mcp_types::to_string(v));
  }
  static void read(In in, dovek_config::mcp_types::McpServerCapability& out) {
    out = static_cast<dovek_config::mcp_types::McpServerCapability>(
        dovek_config::mcp_types::read_toml_unit_variant(in, dovek_config::mcp_types::kCapabilityNames));
  }
};
