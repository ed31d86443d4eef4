/*
 * Turns the result of starting a server into a ServerState and answers lookups from the states a
 * manager holds. state_from_outcome takes a finished connection attempt and yields Running, with
 * entries built by tool_entries, or Failed, with a CrashedServerConfig reduced from the config.
 * lazy_builtin_browser_state yields Lazy with entries taken from built-in definitions, so those
 * tools are known without a connected client. resolve and tool_snapshots only read the states, and
 * the pointers resolve returns lead into the manager's own map.
 */
#include "dovek-mcp/manager.h"

#include <algorithm>

#include "dovek-mcp/builtin_browser.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/connection.h"
#include "dovek-mcp/schema.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_mcp::manager {

namespace json = dovek_formats::json;
using dovek_config::mcp::McpServerCapability;
using dovek_config::mcp::McpServerTransport;
using dovek_config::mcp::ResolvedMcpTransport;
using manager_snapshot::TransportSummary;

namespace {

constexpr std::string_view kTarget = "dovek_mcp::manager";

std::string suffix(const std::string& server, McpServerCapability cap) {
  return cap == McpServerCapability::browser ? "[from browser MCP server: " + server + "]"
                                             : "[from MCP server: " + server + "]";
}

// Yields a value only when the key is present and boolean. A missing key, or a value such as the
// string "true", gives nullopt, which keeps "not stated" apart from false.
std::optional<bool> hint(const json::Value* annotations, std::string_view key) {
  if (!annotations) return std::nullopt;
  const auto* v = annotations->find(key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

McpServerTransport kind_of(const ResolvedMcpTransport& t) {
  return std::holds_alternative<ResolvedMcpTransport::Stdio>(t.value) ? McpServerTransport::stdio
                                                                      : McpServerTransport::streamable_http;
}

TransportSummary from_summary(const dovek_config::mcp::McpTransportSummary& s) {
  if (const auto* st = std::get_if<dovek_config::mcp::McpTransportSummary::Stdio>(&s.value))
    return {TransportSummary::Stdio{st->command, st->args}};
  const auto& h = std::get<dovek_config::mcp::McpTransportSummary::StreamableHttp>(s.value);
  // The flags are set by position: static auth, OAuth, headers. Headers alone count as static
  // auth, so auth_configured=false with has_headers=true gives static_auth=true and headers=true,
  // the same rule summary_from_resolved_transport applies.
  return {
      TransportSummary::StreamableHttp{h.url, h.auth_configured || h.has_headers, h.oauth_configured, h.has_headers}};
}

}  // namespace

}  // namespace dovek_mcp::manager

namespace dovek_mcp::manager {

// Copies the transport kind stored in the record, where from_config has to derive it from the
// resolved transport.
CrashedServerConfig CrashedServerConfig::from_unavailable(const dovek_config::mcp::InvalidMcpServer& s) {
  return {.read_only_tools = s.read_only_tools,
          .source = s.source,
          .transport = from_summary(s.summary),
          .capability = s.capability,
          .transport_kind = s.transport};
}
CrashedServerConfig CrashedServerConfig::from_disabled(const dovek_config::mcp::DisabledMcpServer& s) {
  return {.read_only_tools = s.read_only_tools,
          .source = s.source,
          .transport = from_summary(s.summary),
          .capability = s.capability,
          .transport_kind = s.transport};
}
// Reduces the resolved transport to its summary: a bearer token or header values survive only as
// flags, while the URL, or the command with its arguments, is carried over.
CrashedServerConfig CrashedServerConfig::from_config(const ResolvedMcpServerConfig& cfg) {
  return {.read_only_tools = cfg.read_only_tools,
          .source = cfg.source,
          .transport = manager_snapshot::summary_from_resolved_transport(cfg.transport),
          .capability = cfg.capability,
          .transport_kind = kind_of(cfg.transport)};
}

// Builds one entry per tool, ordered by name. Tools with the same name are all kept, in the order
// received, because the sort is stable.
std::vector<ToolEntry> tool_entries(const std::string& server, const ResolvedMcpServerConfig& config,
                                    std::vector<client::Tool> tools) {
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<ToolEntry> out;
  out.reserve(tools.size());
  for (auto& t : tools) {
    ToolEntry e;
    e.name = t.name;
    // Server "docs" with tool "search" gives "mcp__docs__search". The plain name stays in the
    // entry because resolve and the read_only_tools check match on it, not on this form.
    e.qualified_name = "mcp__" + server + "__" + t.name;
    // The placeholder stands in only for an absent description; one made of white space alone
    // trims to an empty string.
    e.description = std::string(dovek_text::trim_white_space(t.description.value_or("(no description)")));
    e.model_description = e.description + "\n\n" + suffix(server, config.capability);
    // A schema that is not a JSON object is replaced by an empty object before normalizing. An
    // object is moved out of the tool, so t.input_schema must not be read after this.
    e.input_schema = schema::normalize_input_schema(t.input_schema.is_object() ? std::move(t.input_schema.as_object())
                                                                               : json::Object{});
    const json::Value* ann = t.annotations ? &*t.annotations : nullptr;
    if (ann)
      if (const auto* title = ann->find("title"); title && title->is_string()) e.title = title->as_string();
    e.read_only_hint = hint(ann, "readOnlyHint");
    e.destructive_hint = hint(ann, "destructiveHint");
    e.open_world_hint = hint(ann, "openWorldHint");
    out.push_back(std::move(e));
  }
  return out;
}

ServerState state_from_outcome(const std::string& server, ResolvedMcpServerConfig config, ConnectOutcome outcome,
                               const StartContext& ctx, connection::ConnectionAuth auth) {
  if (outcome) {
    auto tools = tool_entries(server, config, std::move(outcome->tools));
    dovek_log::emit(dovek_log::Level::Info, kTarget, "MCP server connected",
                    {{"server", server},
                     {"capability", std::string(dovek_config::mcp_types::to_string(config.capability))},
                     {"transport", std::string(dovek_config::mcp_types::to_string(kind_of(config.transport)))},
                     {"tools", std::to_string(tools.size())}});
    // config is passed without a move because the state returned below still needs it. The client
    // can be moved out here although outcome->tools was moved earlier, as they are separate
    // members.
    auto runtime =
        std::make_shared<connection::ServerRuntime>(config, std::move(auth), server, ctx, std::move(outcome->client));
    return {ServerState::Running{std::move(runtime), std::move(tools), std::move(config)}};
  }
  McpError err = std::move(outcome.error());
  // Replaces the general demand for authentication with the error that fits the credentials used:
  // OAuth keeps AuthenticationRequired, a fixed bearer gives StaticAuthenticationRejected, and
  // configured credentials give AuthenticationRejected. This has to come before message(), so that
  // the log and the Failed state carry the specific reason.
  if (err.is<McpError::AuthenticationRequired>()) err = auth.authentication_error(server);
  std::string reason = err.message();
  dovek_log::warn(kTarget, "MCP server failed to connect; tools will be absent until velmora restart",
                  {{"server", server}, {"error", reason}});
  return {ServerState::Failed{std::chrono::system_clock::now(), std::move(reason),
                              CrashedServerConfig::from_config(config)}};
}

// Title, destructive hint and open-world hint stay unset in these entries, and the description is
// used untrimmed.
ServerState lazy_builtin_browser_state(const std::string& server, ResolvedMcpServerConfig config,
                                       const StartContext& ctx) {
  std::vector<ToolEntry> tools;
  for (auto& d : builtin_browser::tool_definitions()) {
    ToolEntry e;
    e.name = d.name;
    e.qualified_name = "mcp__" + server + "__" + d.name;
    e.description = d.description;
    e.model_description = d.description + "\n\n" + suffix(server, config.capability);
    // Only an object schema is normalized; another kind of value is passed through as it is,
    // whereas tool_entries puts an empty object in its place.
    e.input_schema = d.input_schema.is_object() ? schema::normalize_input_schema(std::move(d.input_schema.as_object()))
                                                : d.input_schema;
    // Comes from the configured list, so it is always true or false, never unset: with
    // read_only_tools = {"a"}, tool "a" gets true and "b" gets false.
    e.read_only_hint =
        std::find(config.read_only_tools.begin(), config.read_only_tools.end(), d.name) != config.read_only_tools.end();
    tools.push_back(std::move(e));
  }
  std::stable_sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return {ServerState::Lazy{std::make_shared<connection::LazyServerRuntime>(ctx), std::move(tools), std::move(config)}};
}

// The config and info pointers refer to elements of servers, so a result is valid only while this
// manager lives and that entry is not replaced or erased.
ServerLookup McpManager::resolve(std::string_view server, std::string_view tool) const {
  using K = ServerLookup::Kind;
  auto it = servers.find(std::string(server));
  // A default ServerLookup already says UnknownServer, with both pointers null.
  if (it == servers.end()) return {};
  const auto& st = it->second.value;
  // Compares the plain tool name exactly. A miss still returns the server's config, together with
  // UnknownTool.
  auto find_tool = [&](const std::vector<ToolEntry>& tools, const ResolvedMcpServerConfig& cfg, K found) {
    for (const auto& t : tools)
      if (t.name == tool) return ServerLookup{found, &cfg, nullptr};
    return ServerLookup{K::UnknownTool, &cfg, nullptr};
  };
  if (const auto* r = std::get_if<ServerState::Running>(&st)) return find_tool(r->tools, r->config, K::Running);
  if (const auto* l = std::get_if<ServerState::Lazy>(&st)) return find_tool(l->tools, l->config, K::Lazy);
  // From here on the states hold no tool list, so the tool name is not checked: a misspelt tool on
  // such a server reports the server's state, not UnknownTool.
  if (const auto* n = std::get_if<ServerState::NeedsAuth>(&st)) return {K::NeedsAuth, &n->config, nullptr};
  if (const auto* f = std::get_if<ServerState::Failed>(&st)) return {K::Failed, nullptr, &f->info};
  return {K::Disabled, nullptr, nullptr};
}

// An unknown server and one whose state holds no tool list both give an empty vector; resolve is
// the call that tells them apart.
std::vector<ToolSnapshot> McpManager::tool_snapshots(std::string_view server) const {
  auto it = servers.find(std::string(server));
  if (it == servers.end()) return {};
  const std::vector<ToolEntry>* tools = nullptr;
  const ResolvedMcpServerConfig* cfg = nullptr;
  // tools and cfg are set as a pair, so the null check on tools below also covers cfg.
  if (const auto* r = std::get_if<ServerState::Running>(&it->second.value)) tools = &r->tools, cfg = &r->config;
  if (const auto* l = std::get_if<ServerState::Lazy>(&it->second.value)) tools = &l->tools, cfg = &l->config;
  if (!tools) return {};
  std::vector<ToolSnapshot> out;
  for (const auto& t : *tools) {
    // Kept apart from read_only_hint, which for a running server is the server's own claim: a
    // listed tool can have configured_read_only=true while its hint is false or unset.
    bool listed =
        std::find(cfg->read_only_tools.begin(), cfg->read_only_tools.end(), t.name) != cfg->read_only_tools.end();
    out.push_back({.name = t.name,
                   .qualified_name = t.qualified_name,
                   .description = t.description,
                   .title = t.title,
                   .read_only_hint = t.read_only_hint,
                   .destructive_hint = t.destructive_hint,
                   .open_world_hint = t.open_world_hint,
                   .input_schema = t.input_schema,
                   .configured_read_only = listed});
  }
  return out;
}

}  // namespace dovek_mcp::manager
