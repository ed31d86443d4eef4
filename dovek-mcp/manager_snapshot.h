/*
 * Plain value types that carry a server's status and transport from McpManager::snapshot to
 * whoever displays them. They own their strings and hold no handle to a runtime, so a snapshot
 * stays usable after the manager is gone and does not follow later changes.
 */
#pragma once

// What is reported of every server of a manager without touching its live connections.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/mcp.h"

namespace dovek_mcp::manager_snapshot {

struct TransportSummary {
  struct Stdio {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct StreamableHttp {
    // Optional because the value is copied from a config summary or resolved transport as found
    // there.
    std::optional<std::string> url;
    bool static_auth = false;  // a bearer credential or at least one header
    bool oauth = false;
    bool headers = false;
    friend bool operator==(const StreamableHttp&, const StreamableHttp&) = default;
  };
  std::variant<Stdio, StreamableHttp> value;
  friend bool operator==(const TransportSummary&, const TransportSummary&) = default;
};

TransportSummary summary_from_resolved_transport(const dovek_config::mcp::ResolvedMcpTransport& t);

// label() depends on the order of the alternatives in value, so reordering them means reordering
// its table too.
struct ServerStatus {
  struct Running {
    size_t tools;
  };
  // The tools are known, but no connection was seen when the snapshot was taken.
  struct Ready {
    size_t tools;
  };
  struct LoginRequired {};
  // Covers both a failed start and a lazy server whose runtime recorded a failure.
  struct Crashed {
    std::string reason;
    std::chrono::system_clock::time_point at;
  };
  struct Disabled {};
  std::variant<Running, Ready, LoginRequired, Crashed, Disabled> value;
  // "running", "ready", "login required", "crashed", "disabled".
  std::string_view label() const;
};

struct ServerSnapshot {
  ServerStatus status;
  TransportSummary transport;
  dovek_config::mcp::McpServerSource source;
  dovek_config::mcp::McpServerCapability capability = dovek_config::mcp::McpServerCapability::generic;
  dovek_config::mcp::McpServerTransport transport_kind = dovek_config::mcp::McpServerTransport::stdio;
};

}  // namespace dovek_mcp::manager_snapshot
