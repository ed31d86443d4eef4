/*
 * Gathers the tools of the usable MCP servers and the deferred native tools into one catalog
 * sorted by name, and indexes it for word search. The build collects and sorts the tools, then
 * makes a normalised document for each, counts its words into the postings, and last writes the
 * directory text. Tools, documents and lengths share one position, the document number that the
 * postings store, so the tools must not be reordered once indexing has begun. The small source
 * functions make the JSON objects that tell where a tool comes from.
 */
#include "dovek-runtime/tool_search/catalog.h"

#include <algorithm>
#include <limits>

#include "dovek-runtime/tool_search/index.h"

namespace dovek_runtime::tool_search {

namespace {

struct CapabilityGroup {
  std::string_view description;
  std::vector<std::string_view> tools;
};

// The order here is the order of the directory lines. The views point at string literals, so they
// stay valid for the whole run.
const std::vector<CapabilityGroup>& capability_groups() {
  static const std::vector<CapabilityGroup> groups = {
      {"Image generation and editing; canvas creation and updates", {"image_gen", "canvas"}},
      {"Remote tasks, implementation planning, and code review", {"cloud_task", "megaplan", "megareview"}},
      {"Plugin discovery and installation; service connections",
       {"list_available_plugins_to_install", "request_plugin_install", "request_service_connection"}},
      {"Search, recall, save, and delete memories and preferences",
       {"memory_search", "memory_get", "memory_add", "memory_delete"}},
      {"Schedule and update automations", {"automation_update"}},
      {"Find and message other root sessions", {"list_root_agents", "message_root_agent"}},
  };
  return groups;
}

constexpr std::string_view kDirectoryHead = "\nAvailable capabilities and sources:";
constexpr std::string_view kDirectoryAbbreviated =
    "\nAdditional sources are searchable; this directory is abbreviated.";
// Tested before the three bytes of "\n- " are added, so the listed lines can reach 1968 bytes, and
// the closing note can add 66 more.
constexpr size_t kDirectoryLineLimit = 1965;

// The document holds what it was given, not room for the most it may hold: a catalog keeps one per
// tool, and thousands of tools at 32 KiB each would take hundreds of megabytes.
std::string document_of(const CatalogTool& tool) {
  std::string doc;
  // The chain stops at the first field that fills the document, so the names go in ahead of the
  // longer description and source. Schema terms follow only when all five fields fitted.
  bool whole = index::append_normalized_text(doc, tool.name) && index::append_normalized_text(doc, tool.server) &&
               index::append_normalized_text(doc, tool.tool_name) &&
               index::append_normalized_text(doc, tool.description) &&
               index::append_normalized_text(doc, tool.source.dump());
  if (whole) {
    size_t visited = 0;
    index::append_schema_terms(tool.parameters, doc, /*depth=*/0, visited);
  }
  doc.shrink_to_fit();
  return doc;
}

std::string directory_of(const std::vector<CatalogTool>& tools, const std::set<std::string, std::less<>>& registry) {
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> servers;
  for (const auto& t : tools) {
    names.insert(t.name);
    if (t.name.starts_with("mcp__")) servers.insert(t.server);
  }
  std::vector<std::string> lines;
  for (const auto& g : capability_groups()) {
    // One tool is enough to list a group, but it must be a registered native and also be in the
    // catalog. A disallowed automation_update is in `registry` but not in `names`, so its line
    // disappears.
    bool present = std::any_of(g.tools.begin(), g.tools.end(),
                               [&](std::string_view n) { return registry.contains(n) && names.contains(n); });
    if (present) lines.emplace_back(g.description);
  }
  lines.insert(lines.end(), servers.begin(), servers.end());
  std::string dir(kDirectoryHead);
  bool skipped = false;
  // A line that does not fit is passed over and later, shorter ones are still tried. The note is
  // added once, however many were skipped.
  for (const auto& line : lines) {
    if (dir.size() + line.size() <= kDirectoryLineLimit) {
      dir += "\n- ";
      dir += line;
    } else {
      skipped = true;
    }
  }
  if (skipped) dir += kDirectoryAbbreviated;
  return dir;
}

}  // namespace

json::Value native_source() { return json::Object{{"kind", "native"}}; }
json::Value configured_mcp_source() { return json::Object{{"kind", "configured_mcp"}}; }
json::Value built_in_source(std::string_view provider) {
  return json::Object{{"kind", "built_in"}, {"provider", provider}};
}
json::Value managed_connector_source(std::optional<std::string> organization, std::vector<std::string> plugins,
                                     std::string service_id) {
  // Sorted so that the same plugins give the same object in whatever order they arrive.
  std::sort(plugins.begin(), plugins.end());
  json::Array list(plugins.begin(), plugins.end());
  return json::Object{{"kind", "managed_connector"},
                      {"organization", organization ? json::Value(*organization) : json::Value(nullptr)},
                      {"plugins", std::move(list)},
                      {"service_id", std::move(service_id)}};
}

ToolCatalog ToolCatalog::build(const CatalogSources& sources) {
  ToolCatalog c;
  for (const auto& server : sources.servers) {
    if (!server.usable) continue;
    for (const auto& t : server.tools)
      c.tools.push_back({.name = t.name,
                         .tool_name = t.tool_name,
                         .server = server.server,
                         .description = t.description,
                         .source = server.source,
                         .parameters = t.parameters});
  }
  std::set<std::string, std::less<>> registry;
  for (const auto& n : sources.natives) {
    // Recorded before the filter, so `registry` also holds natives that stay out of the catalog.
    registry.insert(n.name);
    if (!n.deferred || (n.name == "automation_update" && !sources.allow_automation_update)) continue;
    c.tools.push_back({.name = n.name,
                       .tool_name = n.name,
                       .server = "native",
                       .description = n.description,
                       .source = native_source(),
                       .parameters = n.parameters});
  }
  // Must run before documents are numbered. Tools with equal names keep their insertion order, MCP
  // tools ahead of natives.
  std::stable_sort(c.tools.begin(), c.tools.end(),
                   [](const CatalogTool& a, const CatalogTool& b) { return a.name < b.name; });

  uint64_t total = 0;
  for (size_t d = 0; d < c.tools.size(); ++d) {
    c.documents.push_back(document_of(c.tools[d]));
    std::map<std::string, uint32_t, std::less<>> counts;
    uint32_t length = 0;
    std::string_view doc = c.documents.back();
    // Space is the one separator normalised text has. Runs of spaces, common where punctuation
    // stood, give no empty words.
    for (size_t i = 0; i < doc.size();) {
      size_t start = doc.find_first_not_of(' ', i);
      if (start == std::string_view::npos) break;
      size_t end = doc.find(' ', start);
      if (end == std::string_view::npos) end = doc.size();
      ++counts[std::string(doc.substr(start, end - start))];
      ++length;
      i = end;
    }
    c.doc_lengths.push_back(length);
    total += length;
    // Each word gets one posting per document, and as `d` only rises, every posting list is in
    // document order.
    for (const auto& [word, count] : counts) c.postings[word].push_back({d, count});
  }
  if (!c.doc_lengths.empty()) {
    double n = static_cast<double>(std::min<uint64_t>(c.doc_lengths.size(), std::numeric_limits<uint32_t>::max()));
    c.average_length = static_cast<double>(total) / n;
  }
  c.directory = directory_of(c.tools, registry);
  return c;
}

}  // namespace dovek_runtime::tool_search
