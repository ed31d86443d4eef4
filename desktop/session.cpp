#include "desktop/session.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "async/awaitable.h"
#include "async/lock.h"
#include "async/race.h"
#include "desktop/services.h"
#include "dovek-mcp/client/client.h"
#include "dovek-mcp/managed_stdio.h"
#include "dovek-tools/approval.h"
#include "text/utf8.h"

namespace dovek_desktop::session {

namespace json = dovek_formats::json;
using dovek_async::Async;
using dovek_mcp::client::McpError;
using dovek_tools::approval::ApprovalPrompter;
using dovek_tools::approval::ApprovalRequest;

const std::string_view kServerWrapper = R"js("use strict";
const { spawn } = require("child_process");
const [entry, owner] = process.argv.slice(1);
const child = spawn(process.execPath, [entry], { stdio: "inherit" });
// The server disposes of its kernel only from its shutdown handler, which cannot run while the
// server is stopped: wake it whenever it is told to end.
const resume = () => {
  if (child.exitCode === null && child.signalCode === null) {
    try {
      child.kill("SIGCONT");
    } catch (_) {}
  }
};
// The program signals the whole group, so the server gets the termination signal itself; a
// second one from here could cut its disposal short.
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, resume);
// Re-parented: the program has gone, and with it the server's input.
const watch = setInterval(() => {
  if (String(process.ppid) !== owner) resume();
}, 100);
watch.unref();
child.on("exit", (code, signal) => {
  clearInterval(watch);
  process.exit(code !== null ? code : signal ? 1 : 0);
});
)js";

namespace {

constexpr uint64_t kDefaultFirstTimeoutMs = 120000;
constexpr uint64_t kLargestTimeoutMs = 600000;
constexpr auto kMargin = std::chrono::milliseconds(10000);
constexpr auto kDefaultDeadline = std::chrono::milliseconds(40000);

// A wait nothing ends but the cancellation of whoever awaits it.
Async<void> forever() {
  CancelToken never;
  auto op = never.cancelled();
  co_await std::move(op);
}

}  // namespace

Kernel::~Kernel() {
  if (watchdog) watchdog->abort();
  if (client) client->shutdown();
  if (report) report->send(ComputerReport{ComputerReport::Idle{}});
}

std::expected<std::string, DesktopError> path_string(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!dovek_text::is_valid_utf8(text)) return std::unexpected(DesktopError::invalid(std::string(kNonUtf8Path)));
  return text;
}

std::expected<dovek_config::mcp::ResolvedMcpServerConfig, DesktopError> server_config(
    const std::filesystem::path& engine, const std::filesystem::path& entry, const dovek_env::Environment& program_env,
    int owner_pid) {
  auto engine_text = path_string(engine);
  if (!engine_text) return std::unexpected(std::move(engine_text.error()));
  dovek_config::mcp::StringMap env{{std::string(kNativeDirVar), *engine_text}};
  for (std::string_view name : kDisplayEnv) {
    auto value = program_env.get(name);
    if (value && dovek_text::is_valid_utf8(*value)) env.emplace(std::string(name), std::string(*value));
  }
  auto entry_text = path_string(entry);
  if (!entry_text) return std::unexpected(std::move(entry_text.error()));
  auto command = path_string(engine / "node");
  if (!command) return std::unexpected(std::move(command.error()));
  dovek_config::mcp::ResolvedMcpServerConfig cfg;
  cfg.startup_timeout_sec = kStartupTimeoutSec;
  cfg.tool_timeout_sec = kToolTimeoutSec;
  cfg.transport.value = dovek_config::mcp::ResolvedMcpTransport::Stdio{
      .command = std::move(*command),
      .args = {"-e", std::string(kServerWrapper), std::move(*entry_text), std::to_string(owner_pid)},
      .env = std::move(env)};
  return cfg;
}

bool expected_catalog(const std::vector<dovek_mcp::client::Tool>& tools) {
  if (tools.size() != 3) return false;
  std::set<std::string_view> names;
  for (const auto& tool : tools) names.insert(tool.name);
  return names == std::set<std::string_view>{"fill_saved_login", "js", "js_reset"};
}

std::string_view report_text(const DesktopError& error) {
  if (error.is<DesktopError::UnexpectedCatalog>()) return kReportCatalog;
  if (const auto* mcp = std::get_if<DesktopError::Mcp>(&error.value())) {
    if (mcp->error.is<McpError::Spawn>()) return kReportSpawn;
    return kReportHandshake;
  }
  return kReportPrepare;
}

std::chrono::milliseconds deadline_for(const json::Value& args) {
  if (!args.is_object()) return kDefaultDeadline;
  const auto* t = args.find("timeout_ms");
  if (!t || t->type() != json::Type::U64) return kDefaultDeadline;
  const uint64_t ms = std::min(t->as_u64(), kLargestTimeoutMs);
  return std::chrono::milliseconds(static_cast<int64_t>(ms)) + kMargin;
}

Async<void> consent_lost(std::shared_ptr<const ApprovalPrompter> approvals, uint64_t revision) {
  while (true) {
    auto unavailable = approvals->wait_until_unavailable();
    co_await std::move(unavailable);
    if (approvals->consent_revision() != revision) co_return;
    if (approvals->unattended()) {
      // Nobody is there to lose: an unattended kernel lives as long as the revision holds.
      auto op = forever();
      co_await std::move(op);
    }
    if (!approvals->asks_a_person()) co_return;
  }
}

Async<void> watch_kernel(std::shared_ptr<const ApprovalPrompter> approvals, uint64_t revision,
                         std::optional<CancelToken> stop, std::shared_ptr<ReportChannel> report,
                         std::weak_ptr<dovek_mcp::client::RmcpClient> client) {
  if (stop) {
    auto race = dovek_async::first_of(stop->cancelled(), consent_lost(approvals, revision));
    if (co_await std::move(race) == 0) {
      // The server's output ended: readers now see it stopped.
      report->wake();
      auto lost = consent_lost(approvals, revision);
      co_await std::move(lost);
    }
  } else {
    auto lost = consent_lost(approvals, revision);
    co_await std::move(lost);
  }
  if (auto held = client.lock()) {
    held->shutdown();
    report->wake();
  }
}

Async<KernelResult> open(std::shared_ptr<const DesktopServices> services, CancelToken cancel, uint64_t revision,
                         std::string cwd) {
  const auto& approvals = services->approvals();
  if (!approvals) co_return std::unexpected(DesktopError(DesktopError::Denied{}));
  ApprovalRequest request{ApprovalRequest::ComputerControl{.tool = "js", .target = std::string(kApprovalDescription)}};
  auto asking = approvals->approve(std::move(request), cancel);
  if (co_await std::move(asking) != dovek_tools::approval::ApprovalDecision::Approve)
    co_return std::unexpected(DesktopError(DesktopError::Denied{}));
  auto starting = start(services, revision, std::move(cwd));
  auto started = co_await std::move(starting);
  if (!started)
    services->report_sender()->send(ComputerReport{ComputerReport::Failed{std::string(report_text(started.error()))}});
  co_return started;
}

Async<KernelResult> start(std::shared_ptr<const DesktopServices> services, uint64_t revision, std::string cwd) {
  // A failure of the blocking job itself, not one the preparation reports, ends the start as an
  // invalid runtime with the job's own text, never escaping into the call.
  auto preparing = dovek_async::run_blocking(*services->blocking(),
                                             [services]() -> std::expected<bundle::PreparedBundle, DesktopError> {
                                               try {
                                                 auto engine = services->locate_engine();
                                                 if (!engine) return std::unexpected(std::move(engine.error()));
                                                 return bundle::prepare_from(services->root(), *engine);
                                               } catch (const std::exception& e) {
                                                 return std::unexpected(DesktopError::invalid(e.what()));
                                               } catch (...) {
                                                 return std::unexpected(DesktopError::invalid("task panicked"));
                                               }
                                             });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto kernel = std::make_unique<Kernel>();
  kernel->bundle = std::move(*prepared);
  kernel->revision = revision;

  const auto program_env = dovek_env::Environment::capture();
  auto cfg = server_config(kernel->bundle.engine, kernel->bundle.session.path() / kReplEntry, program_env, ::getpid());
  if (!cfg) co_return std::unexpected(std::move(cfg.error()));
  dovek_mcp::client::ConnectContext ctx{.log_dir = services->root() / "logs" / "mcp",
                                        .cwd = std::move(cwd),
                                        .program_env = program_env,
                                        .blocking = services->blocking()};
  auto connecting = dovek_mcp::client::connect_server(std::string(kServerName), std::move(*cfg), std::move(ctx),
                                                      dovek_mcp::client::ProcessMode::ManagedGracefulStop);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(DesktopError(std::move(connected.error())));
  if (!expected_catalog(connected->tools)) {
    connected->client->shutdown();
    co_return std::unexpected(DesktopError(DesktopError::UnexpectedCatalog{}));
  }
  kernel->client = std::move(connected->client);
  kernel->report = services->report_sender();
  kernel->report->send(ComputerReport{ComputerReport::Open{kernel->client}});
  std::optional<CancelToken> stop;
  if (kernel->client->managed()) stop = kernel->client->managed()->transport_cancel();
  auto ex = co_await dovek_async::current_executor();
  kernel->watchdog.emplace(dovek_async::spawn(
      ex, watch_kernel(services->approvals(), revision, std::move(stop), kernel->report, kernel->client)));
  co_return kernel;
}

Async<CallOutcome> run(std::shared_ptr<const DesktopServices> services, uint64_t revision, std::string tool,
                       json::Value args, CancelToken cancel, std::string cwd) {
  auto& slot = services->kernel_slot();
  std::unique_ptr<Kernel> kernel = std::move(slot);
  const bool reusable = kernel && kernel->revision == revision && kernel->watchdog && !kernel->watchdog->is_finished();
  if (!reusable) {
    kernel.reset();
    if (tool == kFillTool) co_return std::unexpected(DesktopError(DesktopError::Interrupted{}));
    if (tool == "js" && args.is_object() && !args.find("timeout_ms"))
      args.as_object().emplace("timeout_ms", json::Value(kDefaultFirstTimeoutMs));
    // Nobody can answer: the approval is as good as withdrawn, and nobody is asked.
    const auto& approvals = services->approvals();
    if (approvals && !approvals->unattended() && !approvals->asks_a_person())
      co_return std::unexpected(DesktopError(DesktopError::Denied{}));
    auto opening = open(services, cancel, revision, std::move(cwd));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    kernel = std::move(*opened);
  }
  const auto deadline = deadline_for(args);
  auto calling = dovek_mcp::client::RmcpClient::call_tool(kernel->client, tool, std::move(args), cancel, deadline);
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(DesktopError(std::move(result.error())));
  slot = std::move(kernel);
  co_return std::move(*result);
}

Async<CallOutcome> call(std::shared_ptr<const DesktopServices> services, std::string tool, json::Value args,
                        CancelToken cancel, std::string cwd) {
  std::optional<dovek_async::Mutex::Guard> guard;
  if (!cancel.is_cancelled()) {
    guard = services->kernel_lock().try_lock();
    if (!guard) {
      auto race = dovek_async::first_of(cancel.cancelled(), dovek_async::into(services->kernel_lock().lock(), guard));
      co_await std::move(race);
    }
  }
  if (cancel.is_cancelled() || !guard) co_return std::unexpected(DesktopError(DesktopError::Interrupted{}));

  const auto& approvals = services->approvals();
  const uint64_t revision = approvals ? approvals->consent_revision() : 0;
  std::optional<CallOutcome> out;
  Async<void> consent = approvals ? consent_lost(approvals, revision) : forever();
  auto race = dovek_async::first_of(
      cancel.cancelled(), std::move(consent),
      dovek_async::into(run(services, revision, std::move(tool), std::move(args), cancel, std::move(cwd)), out));
  const size_t winner = co_await std::move(race);
  if (winner == 0) co_return std::unexpected(DesktopError(DesktopError::Interrupted{}));
  if (winner == 1) co_return std::unexpected(DesktopError(DesktopError::Denied{}));
  co_return std::move(*out);
}

}  // namespace dovek_desktop::session
