#pragma once

// The `[mcp]` table of config.toml (the configured MCP servers, kept exactly as written) and
// their resolution into servers ready to start.
//
// The entry points that callers use (they also add the built-in browser servers) are
// Config::resolve_mcp_servers_lossy and its twin, thin wrappers over config/browser.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/error.h"
#include "config/mcp_types.h"
#include "env/environment.h"
#include "formats/codec_fwd.h"

namespace dovek_config::mcp {

using mcp_types::McpServerCapability;
using mcp_types::McpServerTransport;

using StringMap = std::map<std::string, std::string>;

// One `[mcp.servers.<name>]` entry, every string exactly as written (no trimming, no expansion).
struct McpServerConfig {
  bool enabled = true;
  McpServerCapability capability = McpServerCapability::generic;
  McpServerTransport transport = McpServerTransport::stdio;
  std::string command;
  std::vector<std::string> args;
  StringMap env;
  std::vector<std::string> env_vars;
  std::optional<std::string> url;
  std::optional<std::string> auth_token;  // the bare token, without "Bearer "
  std::optional<std::string> bearer_token_env_var;
  StringMap headers;
  StringMap env_http_headers;  // header name -> name of the variable holding its value
  std::optional<std::string> oauth_audience;
  std::optional<std::string> oauth_client;
  std::vector<std::string> oauth_scopes;
  std::vector<std::string> read_only_tools;
  std::optional<uint64_t> startup_timeout_sec;
  std::optional<uint64_t> tool_timeout_sec;

  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// ---------------------------------------------------------------------------------------------
// Resolution

// Which built-in browser server an entry is; the number is its kind.
enum class BuiltinBrowserServer : uint8_t { Pelko = 0, Chrome = 1, Playwright = 2 };

// "pelko", "chrome", "playwright".
std::string_view server_name(BuiltinBrowserServer kind);

// Where an entry came from. Resolution copies the source its caller gives into every entry.
struct McpServerSource {
  struct ConfigFile {
    std::optional<std::filesystem::path> path;
    friend bool operator==(const ConfigFile&, const ConfigFile&) = default;
  };
  struct Builtin {
    BuiltinBrowserServer kind;
    friend bool operator==(const Builtin&, const Builtin&) = default;
  };
  // Entries that other components add for managed connectors.
  struct ManagedConnector {
    std::string service_id;
    std::string display_name;
    std::vector<std::string> plugins;
    std::optional<std::string> organization;
    friend bool operator==(const ManagedConnector&, const ManagedConnector&) = default;
  };

  std::variant<ConfigFile, Builtin, ManagedConnector> value = ConfigFile{};

  friend bool operator==(const McpServerSource&, const McpServerSource&) = default;
};

struct ResolvedMcpOAuth {
  std::string audience;
  std::string client;
  std::vector<std::string> scopes;
  friend bool operator==(const ResolvedMcpOAuth&, const ResolvedMcpOAuth&) = default;
};

struct ResolvedMcpTransport {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    StringMap env;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct StreamableHttp {
    std::string url;
    std::optional<std::string> bearer_token;
    StringMap headers;
    std::optional<ResolvedMcpOAuth> oauth;
    friend bool operator==(const StreamableHttp&, const StreamableHttp&) = default;
  };

  std::variant<Stdio, StreamableHttp> value;

  friend bool operator==(const ResolvedMcpTransport&, const ResolvedMcpTransport&) = default;
};

// One server ready to start, every environment reference already resolved. It holds secrets
// (tokens, header and env values) in memory only.
struct ResolvedMcpServerConfig {
  std::optional<uint64_t> startup_timeout_sec;
  std::optional<uint64_t> tool_timeout_sec;
  std::vector<std::string> read_only_tools;
  ResolvedMcpTransport transport;
  McpServerSource source;
  McpServerCapability capability = McpServerCapability::generic;

  friend bool operator==(const ResolvedMcpServerConfig&, const ResolvedMcpServerConfig&) = default;
};

// What can be told about a configured transport without resolving it.
struct McpTransportSummary {
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct StreamableHttp {
    std::optional<std::string> url;
    bool auth_configured = false;
    bool oauth_configured = false;
    bool has_headers = false;
    friend bool operator==(const StreamableHttp&, const StreamableHttp&) = default;
  };

  std::variant<Stdio, StreamableHttp> value;

  friend bool operator==(const McpTransportSummary&, const McpTransportSummary&) = default;
};

struct InvalidMcpServer {
  std::string error;  // the displayed ConfigError, "config error: ..."
  std::vector<std::string> read_only_tools;
  McpTransportSummary summary;
  McpServerSource source;
  McpServerCapability capability = McpServerCapability::generic;
  McpServerTransport transport = McpServerTransport::stdio;

  friend bool operator==(const InvalidMcpServer&, const InvalidMcpServer&) = default;
};

struct DisabledMcpServer {
  std::vector<std::string> read_only_tools;
  McpTransportSummary summary;
  McpServerSource source;
  McpServerCapability capability = McpServerCapability::generic;
  McpServerTransport transport = McpServerTransport::stdio;

  friend bool operator==(const DisabledMcpServer&, const DisabledMcpServer&) = default;
};

// Every configured name lands in exactly one of servers, invalid and disabled; `managed` is
// filled by the components that add managed connectors.
struct ResolvedMcpServers {
  // Compiled once, in mcp.cpp: the four maps cost much to copy, destroy and compare inline.
  ResolvedMcpServers();
  ResolvedMcpServers(const ResolvedMcpServers&);
  ResolvedMcpServers(ResolvedMcpServers&&) noexcept;
  ResolvedMcpServers& operator=(const ResolvedMcpServers&);
  ResolvedMcpServers& operator=(ResolvedMcpServers&&) noexcept;
  ~ResolvedMcpServers();

  std::map<std::string, ResolvedMcpServerConfig> servers;
  std::map<std::string, ResolvedMcpServerConfig> managed;
  std::map<std::string, InvalidMcpServer> invalid;
  std::map<std::string, DisabledMcpServer> disabled;

  friend bool operator==(const ResolvedMcpServers&, const ResolvedMcpServers&);
};

// ---------------------------------------------------------------------------------------------
// The `[mcp]` table

struct McpServersConfig {
  std::map<std::string, McpServerConfig> servers;

  // Checks and resolves every entry, in name order. A bad server name fails the whole call;
  // every other failure sets its entry aside in `invalid` with its message.
  // `${env:NAME}` references and environment-named fields are looked up in `env`.
  [[nodiscard]] std::expected<ResolvedMcpServers, error::ConfigError> resolve_lossy_with_source(
      const McpServerSource& source, const dovek_env::Environment& env) const;

  friend bool operator==(const McpServersConfig&, const McpServersConfig&) = default;
};

// ---------------------------------------------------------------------------------------------
// Steps of the resolution, exposed for the browser servers and for tests. Each returns the
// message (without "config error: ") on failure.

using Step = std::expected<std::string, std::string>;

// Variables are looked up in `env`.
[[nodiscard]] Step expand_env_refs(std::string_view value, std::string_view server, std::string_view field,
                                   const dovek_env::Environment& env);
[[nodiscard]] std::expected<void, std::string> validate_env_var_name(std::string_view server, std::string_view field,
                                                                     std::string_view var);
[[nodiscard]] Step lookup_env_var(std::string_view server, std::string_view field, std::string_view var,
                                  const dovek_env::Environment& env);
[[nodiscard]] Step resolve_header_value(std::string_view server, std::string_view field, std::string_view raw,
                                        const dovek_env::Environment& env);
[[nodiscard]] Step resolve_env_header_value(std::string_view server, std::string_view field, std::string_view var,
                                            const dovek_env::Environment& env);
[[nodiscard]] std::expected<void, std::string> check_header_name(std::string_view server, std::string_view header,
                                                                 std::set<std::string>& seen);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> resolve_bearer_token(
    std::string_view server, const McpServerConfig& entry, const dovek_env::Environment& env);
[[nodiscard]] std::expected<std::optional<ResolvedMcpOAuth>, std::string> resolve_oauth(std::string_view server,
                                                                                        const McpServerConfig& entry);
bool has_authorization_header(const McpServerConfig& entry);
bool is_playwright_name(std::string_view name);
McpTransportSummary transport_summary(const McpServerConfig& entry);
// The capability that counts: configured browser, a Playwright-like name, or a stdio server
// that runs the Playwright MCP package.
McpServerCapability effective_capability(std::string_view name, const McpServerConfig& entry);

}  // namespace dovek_config::mcp

DOVEK_DECLARE_CODEC(dovek_config::mcp::McpServerConfig);
DOVEK_DECLARE_CODEC(dovek_config::mcp::McpServersConfig);
