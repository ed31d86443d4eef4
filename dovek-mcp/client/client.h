#pragma once

// One live connection to one MCP server: started, shaken hands with and its tools listed by
// connect(), shared by reference count by everyone who calls its tools.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "config/mcp.h"
#include "dovek-mcp/client/error.h"
#include "dovek-mcp/client/messages.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "formats/json_value.h"

namespace dovek_mcp::client {

using error::McpError;

// The running JSON-RPC connection to a child process (see client.cpp).
class Service;

inline constexpr uint64_t kDefaultStartupTimeoutSec = 5;
inline constexpr uint64_t kDefaultToolTimeoutSec = 120;

// Absent gives the default; 0 counts as 1.
std::chrono::seconds startup_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg);
std::chrono::seconds tool_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg);

class RmcpClient {
 public:
  RmcpClient(std::string server, std::chrono::seconds tool_timeout, std::shared_ptr<Service> service);
  // Releasing the last handle ends the connection and kills the server's process group.
  ~RmcpClient();
  RmcpClient(const RmcpClient&) = delete;
  RmcpClient& operator=(const RmcpClient&) = delete;

  const std::string& server() const { return server_; }
  std::chrono::seconds tool_timeout() const { return tool_timeout_; }
  bool is_shut_down() const { return shutdown_.load(); }

  // Marks the client closed and stops the connection; only the first call does anything.
  void shutdown();

 private:
  friend dovek_async::Async<std::expected<dovek_formats::json::Value, McpError>> send_tool_call(
      std::chrono::seconds, std::shared_ptr<RmcpClient>, std::string, dovek_formats::json::Value,
      dovek_execution_contracts::cancel::CancelToken);
  std::string server_;
  std::chrono::seconds tool_timeout_;
  std::shared_ptr<Service> service_;
  std::atomic<bool> shutdown_{false};
};

struct Connected {
  std::shared_ptr<RmcpClient> client;
  std::vector<Tool> tools;  // in the server's order, across all pages
};

// Starts the server, performs the initialize exchange and lists all of its tools, each phase
// under its own startup time limit. Stdio servers run in `cwd` with their standard error
// appended to `<log_dir>/<server>.log`.
dovek_async::Async<std::expected<Connected, McpError>> connect(std::string server,
                                                               dovek_config::mcp::ResolvedMcpServerConfig cfg,
                                                               std::filesystem::path log_dir, std::filesystem::path cwd,
                                                               dovek_env::Environment program_env);

// The arguments object of a call: none for null and for an empty object, an object unchanged,
// any other value wrapped as {"value": ...}.
std::optional<dovek_formats::json::Value> arg_object(dovek_formats::json::Value args);

// One tools/call request, racing its answer against `cancel` and `timeout`. A cancelled or
// timed-out call tells the server with notifications/cancelled.
dovek_async::Async<std::expected<dovek_formats::json::Value, McpError>> send_tool_call(
    std::chrono::seconds timeout, std::shared_ptr<RmcpClient> client, std::string tool, dovek_formats::json::Value args,
    dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_mcp::client
