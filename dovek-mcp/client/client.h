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

namespace dovek_mcp {
class AsyncLock;
}
namespace dovek_mcp::managed_stdio {
class ManagedProcess;
}
namespace dovek_mcp::browser_artifacts {
class BrowserArtifacts;
}

namespace dovek_mcp::client {

using error::McpError;

// The JSON-RPC side of the connection (service.h).
class Service;

inline constexpr uint64_t kDefaultStartupTimeoutSec = 5;
inline constexpr uint64_t kDefaultToolTimeoutSec = 120;

// Absent gives the default; 0 counts as 1.
std::chrono::seconds startup_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg);
std::chrono::seconds tool_timeout(const dovek_config::mcp::ResolvedMcpServerConfig& cfg);

// How a stdio server's process is run.
enum class ProcessMode : uint8_t { Plain, ManagedForcedStop, ManagedGracefulStop };

using CallResult = std::expected<dovek_formats::json::Value, McpError>;

class RmcpClient {
 public:
  RmcpClient(std::string server, std::chrono::seconds tool_timeout, std::shared_ptr<Service> service,
             std::shared_ptr<managed_stdio::ManagedProcess> managed = nullptr,
             std::shared_ptr<browser_artifacts::BrowserArtifacts> artifacts = nullptr);
  // Releasing the last handle ends the connection and stops the server.
  ~RmcpClient();
  RmcpClient(const RmcpClient&) = delete;
  RmcpClient& operator=(const RmcpClient&) = delete;

  const std::string& server() const { return server_; }
  std::chrono::seconds tool_timeout() const { return tool_timeout_; }
  bool is_shut_down() const { return shutdown_.load(); }
  const std::shared_ptr<managed_stdio::ManagedProcess>& managed() const { return managed_; }
  const std::shared_ptr<browser_artifacts::BrowserArtifacts>& artifacts() const { return artifacts_; }
  // Still usable: not shut down, the connection is open and a managed process still runs.
  bool is_usable() const;

  // Marks the client closed, asks a managed process to stop and ends the connection; only the
  // first call does anything.
  void shutdown();

  // Every tool call of the MCP layer: calls of a managed server are serialised, and one that
  // ends badly tears the server down and reports whether delivery may have been partial.
  // `timeout` replaces the client's tool time-out for this call.
  [[nodiscard]] static dovek_async::Async<CallResult> call_tool(
      std::shared_ptr<RmcpClient> client, std::string tool, dovek_formats::json::Value args,
      dovek_execution_contracts::cancel::CancelToken cancel,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  friend dovek_async::Async<CallResult> send_tool_call(std::chrono::milliseconds, std::shared_ptr<RmcpClient>,
                                                       std::string, dovek_formats::json::Value,
                                                       dovek_execution_contracts::cancel::CancelToken);
  std::shared_ptr<managed_stdio::ManagedProcess> managed_;
  std::shared_ptr<AsyncLock> call_lock_;  // serialises the calls of a managed server
  std::string server_;
  std::shared_ptr<browser_artifacts::BrowserArtifacts> artifacts_;
  std::chrono::seconds tool_timeout_;
  std::shared_ptr<Service> service_;
  std::atomic<bool> shutdown_{false};
};

struct Connected {
  std::shared_ptr<RmcpClient> client;
  std::vector<Tool> tools;  // in the server's order, across all pages
};

// Where a connection runs: the log folder of stdio servers, their working folder, the program's
// environment they inherit from, and the blocking pool (HTTP posts, file work).
struct ConnectContext {
  std::filesystem::path log_dir;
  std::filesystem::path cwd;
  dovek_env::Environment program_env;
  std::shared_ptr<const dovek_async::Executor> blocking;
};

// Starts the server, performs the initialize exchange and lists all of its tools, each phase
// under its own startup time limit. Stdio servers run in `cwd` with their standard error in
// `<log_dir>/<server>.log`. The built-in chrome server runs as a managed process.
[[nodiscard]] dovek_async::Async<std::expected<Connected, McpError>> connect(
    std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg, ConnectContext ctx);
// The same, for callers with the pieces at hand.
[[nodiscard]] dovek_async::Async<std::expected<Connected, McpError>> connect(
    std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg, std::filesystem::path log_dir,
    std::filesystem::path cwd, dovek_env::Environment program_env, dovek_async::Executor blocking);
// A managed desktop engine, stopped gracefully when `graceful`.
[[nodiscard]] dovek_async::Async<std::expected<Connected, McpError>> require_stdio_for_managed(
    std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg, ConnectContext ctx, bool graceful);
[[nodiscard]] dovek_async::Async<std::expected<Connected, McpError>> connect_server(
    std::string server, dovek_config::mcp::ResolvedMcpServerConfig cfg, ConnectContext ctx, ProcessMode mode);

// The arguments object of a call: none for null and for an empty object, an object unchanged,
// any other value wrapped as {"value": ...}.
std::optional<dovek_formats::json::Value> arg_object(dovek_formats::json::Value args);

// One tools/call request, racing its answer against `cancel` and `timeout`. A cancelled or
// timed-out call is abandoned without a word to the server; its error names the time-out in
// whole seconds.
[[nodiscard]] dovek_async::Async<CallResult> send_tool_call(std::chrono::milliseconds timeout,
                                                            std::shared_ptr<RmcpClient> client, std::string tool,
                                                            dovek_formats::json::Value args,
                                                            dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_mcp::client
