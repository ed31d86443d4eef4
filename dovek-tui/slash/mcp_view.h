#pragma once

// One MCP server as the /mcp dialog shows it, made from the daemon's record of it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dovek_protocol::v1 {
struct McpServer;
}

namespace dovek_tui::slash::mcp_view {

namespace source {
struct UserConfig {
  std::optional<std::string> path;
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};
struct Connection {
  std::string id;  // not shown
  std::string display_name;
  std::vector<std::string> plugins;
  friend bool operator==(const Connection&, const Connection&) = default;
};
struct Builtin {
  std::string name;
  friend bool operator==(const Builtin&, const Builtin&) = default;
};
}  // namespace source
using ServerSource = std::variant<source::UserConfig, source::Connection, source::Builtin>;

enum class ServerStatus : uint8_t { Connected, NotStarted, LoginRequired, StartupFailed, Disabled };
enum class ServerAuth : uint8_t { OAuthMissing, OAuthStored, NoAuth, StaticHeaders };

namespace transport {
struct Stdio {
  std::string command;
  uint32_t arg_count = 0;
  friend bool operator==(const Stdio&, const Stdio&) = default;
};
struct Http {
  std::optional<std::string> url;
  friend bool operator==(const Http&, const Http&) = default;
};
}  // namespace transport
using ServerTransport = std::variant<transport::Stdio, transport::Http>;

struct ToolParameter {
  std::string name;
  std::string type;
  std::string description;
  bool required = false;
  friend bool operator==(const ToolParameter&, const ToolParameter&) = default;
};

struct Tool {
  std::string name;
  std::string full_name;
  std::string description;
  std::vector<ToolParameter> parameters;
  bool read_only = false;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive;
  std::optional<bool> open_world;
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ShownServer {
  std::string name;
  std::vector<Tool> tools;
  std::optional<std::string> error;
  ServerSource source;
  ServerStatus status = ServerStatus::NotStarted;
  std::string capability;  // "generic" or "browser"
  ServerAuth auth = ServerAuth::NoAuth;
  uint32_t tool_count = 0;
  bool tools_truncated = false;
  ServerTransport transport;
  bool managed = false;

  // None when the record holds a status, auth state or capability outside the known ones, or
  // lacks its source or transport.
  static std::optional<ShownServer> of(const dovek_protocol::v1::McpServer& record);
  friend bool operator==(const ShownServer&, const ShownServer&) = default;
};

}  // namespace dovek_tui::slash::mcp_view

namespace dovek_tui::slash::mcp_view {

// Progress of a running /mcp operation, sent from the operation to the dialog.
namespace action_update {
struct OpenUrl {
  std::string url;
  friend bool operator==(const OpenUrl&, const OpenUrl&) = default;
};
struct DeviceCode {
  std::string verification_url;
  std::string user_code;
  std::optional<std::string> complete_url;
  friend bool operator==(const DeviceCode&, const DeviceCode&) = default;
};
}  // namespace action_update
using McpDialogActionUpdate = std::variant<action_update::OpenUrl, action_update::DeviceCode>;

}  // namespace dovek_tui::slash::mcp_view
