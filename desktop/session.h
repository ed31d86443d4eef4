#pragma once

// The computer-use session of one runtime: the REPL server (a kernel) started after the person
// approves, the small wrapper that runs the real server, the check of its catalog, the watchdog
// that stops it when the approval behind it goes, and one call through it at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "async/task.h"
#include "config/mcp.h"
#include "desktop/bundle.h"
#include "desktop/error.h"
#include "desktop/report.h"
#include "env/environment.h"
#include "execution-contracts/cancel.h"
#include "formats/json_value.h"

namespace dovek_tools::approval {
class ApprovalPrompter;
}
namespace dovek_mcp::client {
class RmcpClient;
struct Tool;
}  // namespace dovek_mcp::client

namespace dovek_desktop {
class DesktopServices;
}

namespace dovek_desktop::session {

using dovek_execution_contracts::cancel::CancelToken;

inline constexpr std::string_view kServerName = "computer-use";
inline constexpr std::string_view kReplEntry = "node_modules/@zido-code/node-repl-mcp/dist/index.js";
inline constexpr std::string_view kNativeDirVar = "ZIDO_CUA_SDK_NATIVE_DIR";
inline constexpr std::array<std::string_view, 7> kDisplayEnv = {"DISPLAY",           "XAUTHORITY",
                                                                "XDG_RUNTIME_DIR",   "CHROME_CONFIG_HOME",
                                                                "XDG_CONFIG_HOME",   "DBUS_SESSION_BUS_ADDRESS",
                                                                "AT_SPI_BUS_ADDRESS"};
inline constexpr std::string_view kApprovalDescription =
    "Run JavaScript with local Node.js permissions, view the desktop and control applications for this session";
inline constexpr uint64_t kStartupTimeoutSec = 15;
inline constexpr uint64_t kToolTimeoutSec = 615;
inline constexpr std::string_view kFillTool = "fill_saved_login";

inline constexpr std::string_view kReportCatalog = "The bundled REPL returned an unexpected tool catalog.";
inline constexpr std::string_view kReportSpawn = "The bundled REPL process could not be started.";
inline constexpr std::string_view kReportHandshake = "The bundled REPL failed its MCP startup handshake.";
inline constexpr std::string_view kReportPrepare = "The bundled REPL could not be prepared. Check the installation.";

// The script `node -e` runs in front of the server: it starts the server on the same Node with
// the standard streams passed through, and resumes a stopped server (SIGCONT) when it is told
// to stop or when the program that started it has gone, so the server can dispose of its own
// kernel.
extern const std::string_view kServerWrapper;

// One running REPL server. Dropping it aborts its watchdog, shuts its client down (which stops
// the server's process group), resets the report to Idle, and then removes its session
// directory.
struct Kernel {
  uint64_t revision = 0;
  std::shared_ptr<ReportChannel> report;
  std::shared_ptr<dovek_mcp::client::RmcpClient> client;
  std::optional<dovek_async::TaskHandle<void>> watchdog;
  bundle::PreparedBundle bundle;

  Kernel() = default;
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  ~Kernel();
};

using KernelResult = std::expected<std::unique_ptr<Kernel>, DesktopError>;
using CallOutcome = std::expected<dovek_formats::json::Value, DesktopError>;

[[nodiscard]] std::expected<std::string, DesktopError> path_string(const std::filesystem::path& path);

// The server's configuration: `<engine>/node -e WRAPPER <entry> <owner pid>`, with the native
// directory variable and those display variables of `program_env` that are set and valid UTF-8.
[[nodiscard]] std::expected<dovek_config::mcp::ResolvedMcpServerConfig, DesktopError> server_config(
    const std::filesystem::path& engine, const std::filesystem::path& entry, const dovek_env::Environment& program_env,
    int owner_pid);

// Exactly the three tools of the REPL server, in any order.
bool expected_catalog(const std::vector<dovek_mcp::client::Tool>& tools);

// The report sentence for a start that failed with `error`.
std::string_view report_text(const DesktopError& error);

// The time a call may take: min(timeout_ms, 600000) + 10000 milliseconds for a non-negative
// integer "timeout_ms", 40 seconds otherwise.
std::chrono::milliseconds deadline_for(const dovek_formats::json::Value& args);

// Asks for approval, then starts a kernel.
[[nodiscard]] dovek_async::Async<KernelResult> open(std::shared_ptr<const DesktopServices> services, CancelToken cancel,
                                                    uint64_t revision, std::string cwd);
// Prepares the bundle, starts and connects the server, checks its catalog.
[[nodiscard]] dovek_async::Async<KernelResult> start(std::shared_ptr<const DesktopServices> services, uint64_t revision,
                                                     std::string cwd);
dovek_async::Async<void> watch_kernel(std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
                                      uint64_t revision, std::optional<CancelToken> stop,
                                      std::shared_ptr<ReportChannel> report,
                                      std::weak_ptr<dovek_mcp::client::RmcpClient> client);
// Completes when the approval read at `revision` no longer holds.
dovek_async::Async<void> consent_lost(std::shared_ptr<const dovek_tools::approval::ApprovalPrompter> approvals,
                                      uint64_t revision);

// One call of `tool` under the session's kernel lock: reuses the kernel the approval still
// covers, or opens one ("fill_saved_login" never does), and keeps it only when the server
// answered.
[[nodiscard]] dovek_async::Async<CallOutcome> call(std::shared_ptr<const DesktopServices> services, std::string tool,
                                                   dovek_formats::json::Value args, CancelToken cancel,
                                                   std::string cwd);
// The body that runs under the lock.
[[nodiscard]] dovek_async::Async<CallOutcome> run(std::shared_ptr<const DesktopServices> services, uint64_t revision,
                                                  std::string tool, dovek_formats::json::Value args, CancelToken cancel,
                                                  std::string cwd);

}  // namespace dovek_desktop::session
