/*
 * Builds the session that the dispatcher tests run against and answers its approval requests from
 * a script. SetUp sorts the servers into started, invalid, disabled and login-needed groups,
 * starts a manager from them and puts a dispatcher on top that shares the test's prompter. Tests
 * then go through call(), which waits for the outcome and leaves the streamed chunks in chunks_.
 */
#include "dovek-mcp/dispatcher_testing.h"

#include "dovek-mcp/manager.h"
#include "execution-contracts/progress.h"
#include "testing/golden.h"

namespace dovek_mcp::dispatcher_testing {

using dovek_config::mcp::McpServerCapability;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_tools::approval::ApprovalRequest;

// Handles browser origin requests only; std::get throws on any other kind.
std::optional<std::string> ScriptedPrompter::denial_message(const ApprovalRequest& r) const {
  return "no person here for " + std::get<ApprovalRequest::BrowserOrigin>(r.value).origin;
}

// The request is taken by value, so it lives in the coroutine's frame and the reference b stays
// valid until the end. The question is noted before the answer is chosen, so denied requests are
// recorded too.
dovek_async::Async<ApprovalDecision> ScriptedPrompter::approve(ApprovalRequest r, CancelToken) const {
  const auto& b = std::get<ApprovalRequest::BrowserOrigin>(r.value);
  asked.push_back(b.origin + " | " + b.reason);
  // An empty queue must be tested first, since front() on an empty deque is undefined.
  auto d = answers.empty() ? ApprovalDecision::Deny : answers.front();
  if (!answers.empty()) answers.pop_front();
  co_return d;
}

namespace {

// Used for each server that runs the script, and for the one that waits for a login. Only echo is
// listed as read-only, so the tests have tools on both sides of that line.
ResolvedMcpServerConfig fake_server() {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::Stdio{
      "/usr/bin/python3", {(dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native()}, {}};
  cfg.read_only_tools = {"echo"};
  cfg.startup_timeout_sec = 60;  // Python's start on a busy machine can outlast the default
  return cfg;
}

// The built-in source and the browser capability set this server apart from the fake ones. Its
// script path is a dummy, as the tests expect the start to fail.
ResolvedMcpServerConfig builtin_browser() {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::Stdio{"node", {"/nowhere/cli.js"}, {}};
  cfg.source.value = dovek_config::mcp::McpServerSource::Builtin{dovek_config::mcp::BuiltinBrowserServer::Playwright};
  cfg.capability = McpServerCapability::browser;
  cfg.read_only_tools = {"browser_snapshot"};
  return cfg;
}

}  // namespace

DispatcherTest::DispatcherTest() : prompter_(std::make_shared<ScriptedPrompter>()) {}
// Members are destroyed in reverse order of declaration, so the dispatcher and this handle on the
// manager go before the temporary directories and the runtime.
DispatcherTest::~DispatcherTest() = default;

void DispatcherTest::SetUp() {
  dovek_config::mcp::ResolvedMcpServers resolved;
  resolved.servers.emplace("fake", fake_server());
  resolved.servers.emplace("playwright", builtin_browser());
  // The same script under a name that holds the separator "__", for the tests of how tool names
  // split.
  resolved.servers.emplace("fake__two", fake_server());
  // A server whose configuration could not be resolved; the snapshot shows it as crashed.
  resolved.invalid.emplace("down", dovek_config::mcp::InvalidMcpServer{.error = "config error: bad",
                                                                       .read_only_tools = {},
                                                                       .summary = {},
                                                                       .source = {},
                                                                       .capability = {},
                                                                       .transport = {}});
  resolved.disabled.emplace("off", dovek_config::mcp::DisabledMcpServer{});
  // Has a full configuration but is passed apart from the resolved servers, which gives it the
  // "login required" state.
  std::map<std::string, ResolvedMcpServerConfig> needs_auth{{"auth", fake_server()}};
  // No node on the children's PATH: the browser server cannot start.
  manager::StartContext ctx{state_.path() / "logs", work_.path(),
                            dovek_env::Environment({{"PATH", "/usr/bin/nonexistent"}}, {}),
                            std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
  auto m = run(manager::McpManager::start_session_servers(resolved, needs_auth, ctx, {}));
  manager_ = std::make_shared<const manager::McpManager>(std::move(m));
  // Sharing prompter_ lets a test queue answers and read the questions after the dispatcher has
  // been built.
  dispatcher_ = std::make_unique<dispatcher::McpDispatcher>(manager_, prompter_);
}

ToolOutcome DispatcherTest::call(std::string name, dovek_formats::json::Value args, CancelToken cancel) {
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // run() blocks until the dispatch has ended, so the local name and tx outlive it.
  auto out = run(dispatcher_->dispatch("c1", name, std::move(args), std::move(cancel), tx));
  // Replaces the chunks of the call before, so chunks_ holds those of the latest call only.
  chunks_.clear();
  while (auto c = rx.try_recv()) chunks_.push_back(*c);
  return out;
}

}  // namespace dovek_mcp::dispatcher_testing
