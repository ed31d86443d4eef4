#pragma once

// The searchable catalog of the deferred tools of one MCP manager generation: every tool of
// the usable MCP servers and the deferred native tools, one normalised document per tool, an
// inverted index over the documents, and the capability directory shown with tool_search.
// Built whole, then only read.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/json_value.h"

namespace dovek_runtime::tool_search {

namespace json = dovek_formats::json;

struct CatalogTool {
  std::string name;       // the exact name for tool_call
  std::string tool_name;  // the tool's own name
  std::string server;     // "native" or the MCP server's name
  std::string description;
  json::Value source;
  json::Value parameters;

  friend bool operator==(const CatalogTool&, const CatalogTool&) = default;
};

namespace index {
struct Posting {
  uint64_t document = 0;
  uint32_t count = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};
}  // namespace index

// What the catalog is built from: the MCP manager's view and the native registry's.
struct McpToolEntry {
  std::string name;       // "mcp__<server>__<tool>"
  std::string tool_name;  // the server's name for it
  std::string description;
  json::Value parameters;
};
struct McpServerEntry {
  std::string server;
  bool usable = false;  // connected, or starting on first use and not started yet
  json::Value source;   // the provenance object of the server's tools
  std::vector<McpToolEntry> tools;
};
struct NativeToolEntry {
  std::string name;
  std::string description;
  json::Value parameters;
  bool deferred = false;
};
struct CatalogSources {
  std::vector<McpServerEntry> servers;   // in server name order
  std::vector<NativeToolEntry> natives;  // in registry order, deferred or not
  bool allow_automation_update = true;
};

struct ToolCatalog {
  std::vector<CatalogTool> tools;  // by name; a tool's position is its document number
  std::vector<std::string> documents;
  std::vector<uint32_t> doc_lengths;
  std::map<std::string, std::vector<index::Posting>, std::less<>> postings;
  double average_length = 0;
  std::string directory;

  static ToolCatalog build(const CatalogSources& sources);
};

// Provenance objects of the sources of tools.
json::Value native_source();
json::Value configured_mcp_source();
json::Value built_in_source(std::string_view provider);
json::Value managed_connector_source(std::optional<std::string> organization, std::vector<std::string> plugins,
                                     std::string service_id);

}  // namespace dovek_runtime::tool_search
