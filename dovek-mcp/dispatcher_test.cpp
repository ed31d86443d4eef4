// The MCP tool dispatcher over a session's manager: definitions, the refusal texts by server
// state, lazy starts with their retry advice, browser origin approvals and result rendering.

#include <deque>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/dispatcher.h"
#include "dovek-mcp/manager.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/path_policy.h"
#include "formats/base64.h"
#include "testing/golden.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_mcp::dispatcher {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using dovek_config::mcp::McpServerCapability;
using dovek_config::mcp::ResolvedMcpServerConfig;
using dovek_config::mcp::ResolvedMcpTransport;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_tools::approval::ApprovalRequest;

class ScriptedPrompter : public dovek_tools::approval::ApprovalPrompter {
 public:
  mutable std::deque<ApprovalDecision> answers;
  mutable std::vector<std::string> asked;
  std::optional<std::string> denial_message(const ApprovalRequest& r) const override {
    return "no person here for " + std::get<ApprovalRequest::BrowserOrigin>(r.value).origin;
  }
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest r, CancelToken) const override {
    const auto& b = std::get<ApprovalRequest::BrowserOrigin>(r.value);
    asked.push_back(b.origin + " | " + b.reason);
    auto d = answers.empty() ? ApprovalDecision::Deny : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return d;
  }
};

ResolvedMcpServerConfig fake_server() {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::Stdio{
      "/usr/bin/python3", {(dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native()}, {}};
  cfg.read_only_tools = {"echo"};
  cfg.startup_timeout_sec = 60;  // Python's start on a busy machine can outlast the default
  return cfg;
}

ResolvedMcpServerConfig builtin_browser() {
  ResolvedMcpServerConfig cfg;
  cfg.transport.value = ResolvedMcpTransport::Stdio{"node", {"/nowhere/cli.js"}, {}};
  cfg.source.value = dovek_config::mcp::McpServerSource::Builtin{dovek_config::mcp::BuiltinBrowserServer::Playwright};
  cfg.capability = McpServerCapability::browser;
  cfg.read_only_tools = {"browser_snapshot"};
  return cfg;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dovek_config::mcp::ResolvedMcpServers resolved;
    resolved.servers.emplace("fake", fake_server());
    resolved.servers.emplace("playwright", builtin_browser());
    resolved.servers.emplace("fake__two", fake_server());
    resolved.invalid.emplace("down", dovek_config::mcp::InvalidMcpServer{"config error: bad", {}, {}, {}, {}, {}});
    resolved.disabled.emplace("off", dovek_config::mcp::DisabledMcpServer{});
    std::map<std::string, ResolvedMcpServerConfig> needs_auth{{"auth", fake_server()}};
    // No node on the children's PATH: the browser server cannot start.
    manager::StartContext ctx{state_.path() / "logs", work_.path(),
                              dovek_env::Environment({{"PATH", "/usr/bin/nonexistent"}}, {}),
                              std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
    auto m = run(manager::McpManager::start_session_servers(resolved, needs_auth, ctx, {}));
    manager_ = std::make_shared<const manager::McpManager>(std::move(m));
    dispatcher_ = std::make_unique<McpDispatcher>(manager_, prompter_);
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  ToolOutcome call(std::string name, json::Value args = json::Value(), CancelToken cancel = {}) {
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto out = run(dispatcher_->dispatch("c1", name, std::move(args), std::move(cancel), tx));
    chunks_.clear();
    while (auto c = rx.try_recv()) chunks_.push_back(*c);
    return out;
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir work_, state_;
  std::shared_ptr<const manager::McpManager> manager_;
  std::shared_ptr<ScriptedPrompter> prompter_ = std::make_shared<ScriptedPrompter>();
  std::unique_ptr<McpDispatcher> dispatcher_;
  std::vector<std::string> chunks_;
};

TEST_F(DispatcherTest, DefinitionsOfRunningAndLazyServers) {
  auto defs = dispatcher_->definitions();
  ASSERT_EQ(defs.size(), 5u + 5u + 21u);
  defs.erase(defs.begin() + 5, defs.begin() + 10);
  EXPECT_EQ(defs[0].name, "mcp__fake__crash");
  EXPECT_EQ(defs[2].name, "mcp__fake__env");
  EXPECT_EQ(defs[1].description, "Echoes\n\n[from MCP server: fake]");
  EXPECT_EQ(defs[2].description, "(no description)\n\n[from MCP server: fake]");
  EXPECT_EQ(defs[5].name, "mcp__playwright__browser_click");
  EXPECT_TRUE(defs[5].description.ends_with("\n\n[from browser MCP server: playwright]"));

  EXPECT_TRUE(dispatcher_->is_read_only("mcp__fake__echo"));
  EXPECT_FALSE(dispatcher_->is_read_only("mcp__fake__env"));
  EXPECT_TRUE(dispatcher_->is_read_only("mcp__auth__echo"));
  EXPECT_FALSE(dispatcher_->is_read_only("mcp__off__echo"));
  EXPECT_EQ(dispatcher_->tool_surface("mcp__playwright__browser_snapshot"), kBrowserSurface);
  EXPECT_EQ(dispatcher_->tool_surface("mcp__fake__echo"), 0);

  auto snap = manager_->snapshot();
  std::vector<std::string> labels;
  for (const auto& [name, s] : snap) labels.push_back(name + "=" + std::string(s.status.label()));
  EXPECT_EQ(labels, (std::vector<std::string>{"auth=login required", "down=crashed", "fake=running",
                                              "fake__two=running", "off=disabled", "playwright=ready"}));
}

TEST_F(DispatcherTest, CallsAndRefusalTexts) {
  auto ok = call("mcp__fake__echo", json::Value(json::Object{{"a", json::Value(1)}}));
  EXPECT_EQ(run(manager_->call_tool("down", "x", json::Value(), {})).error().message(),
            "MCP server 'down' handshake failed: config error: bad");
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text(), "{\"a\": 1}");
  CancelToken cancelled;
  cancelled.cancel();
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"mcp__files", "unknown tool 'mcp__files': not an MCP-namespaced name"},
      {"mcp__auth__echo",
       "MCP server 'auth' requires authentication. Run `velmora mcp login auth` or authenticate from `/mcp`."},
      {"mcp__down__x",
       "MCP server 'down' is not running. Restart velmora to retry (the next process re-runs discovery)."},
      {"mcp__off__x", "MCP server 'off' is disabled"},
      {"mcp__nope__x", "unknown MCP tool 'mcp__nope__x': server 'nope' is not configured"},
      {"mcp__fake__nope", "unknown MCP tool 'mcp__fake__nope': server 'fake' has no 'nope'"},
  };
  for (const auto& k : cases) {
    auto out = call(k.name);
    EXPECT_TRUE(out.is_error) << k.name;
    EXPECT_EQ(out.text(), k.text);
    EXPECT_TRUE(chunks_.empty()) << k.name;
  }
  // A server whose name holds "__" is reached by its own name.
  EXPECT_EQ(call("mcp__fake__two__echo", json::Value(json::Object{{"b", json::Value(2)}})).text(), "{\"b\": 2}");
  auto c = call("mcp__fake__echo", json::Value(), cancelled);
  EXPECT_EQ(c.text(), "(cancelled by user)");
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__files", json::Value(), {})), ApprovalDecision::Deny);
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__fake__echo", json::Value(), cancelled)), ApprovalDecision::Deny);
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__off__x", json::Value(), {})), ApprovalDecision::Approve);
}

TEST_F(DispatcherTest, LazyStartFailureIsRetriedAfterFiveSeconds) {
  auto first = call("mcp__playwright__browser_snapshot");
  ASSERT_TRUE(first.is_error);
  const std::string advice =
      ". After repairing prerequisites, retry this tool (at most one startup attempt every 5 seconds), or open `/mcp`, "
      "select `playwright`, and choose Reconnect to reset startup immediately.";
  EXPECT_TRUE(
      first.text().starts_with("MCP server 'playwright' handshake failed: Node.js is missing from the MCP child "
                               "PATH."))
      << first.text();
  EXPECT_TRUE(first.text().ends_with(advice)) << first.text();
  // Streamed line by line for a browser server.
  EXPECT_FALSE(chunks_.empty());
  // The failure has its prefix once.
  EXPECT_EQ(first.text().find("handshake failed", 30), std::string::npos);
  auto again = call("mcp__playwright__browser_snapshot");
  EXPECT_EQ(again.text(), first.text());
  auto snap = manager_->snapshot();
  EXPECT_EQ(snap.at("playwright").status.label(), "crashed");
}

TEST_F(DispatcherTest, BrowserOriginsAreApprovedOncePerServer) {
  json::Value args(
      json::Object{{"a", json::Value("https://one.example/x")}, {"b", json::Value("https://two.example")}});
  const std::string name = "mcp__playwright__browser_snapshot";
  EXPECT_FALSE(dispatcher_->is_read_only_call(name, args));
  EXPECT_EQ(dispatcher_->approval_denial_message(name, args), "no person here for https://one.example");
  EXPECT_EQ(call(name, args).text(),
            "browser origin https://one.example, https://two.example has not been approved for MCP server "
            "'playwright'");

  prompter_->answers = {ApprovalDecision::Deny};
  EXPECT_EQ(run(dispatcher_->approve("c", name, args, {})), ApprovalDecision::Deny);
  EXPECT_EQ(prompter_->asked.size(), 1u);
  EXPECT_EQ(prompter_->asked[0], "https://one.example | Browser MCP server 'playwright' wants to access this origin");

  prompter_->answers = {ApprovalDecision::Approve, ApprovalDecision::Approve};
  EXPECT_EQ(run(dispatcher_->approve("c", name, args, {})), ApprovalDecision::Approve);
  EXPECT_TRUE(dispatcher_->approvals().contains("playwright", "https://two.example"));
  EXPECT_TRUE(dispatcher_->is_read_only_call(name, args));

  json::Value file(json::Object{{"url", json::Value("file:///etc/passwd")}});
  const std::string refused =
      "browser URL access is not allowed for MCP server 'playwright': file:///etc/passwd (scheme 'file' is not "
      "allowed for browser MCP access)";
  EXPECT_EQ(dispatcher_->approval_denial_message(name, file), refused);
  EXPECT_EQ(call(name, file).text(), refused);
  EXPECT_EQ(run(dispatcher_->approve("c", name, file, {})), ApprovalDecision::Deny);
}

TEST_F(DispatcherTest, BrowserUploadsPassTheCredentialFence) {
  auto fence = std::make_shared<dovek_tools::path_policy::CredentialFence>(
      dovek_tools::path_policy::CredentialFence::for_state_root(state_.path()));
  McpDispatcher fenced(manager_, prompter_, fence);
  std::string auth = (fs::weakly_canonical(state_.path()) / "auth.json").native();
  json::Value args(json::Object{{"paths", json::Value(json::Array{json::Value("/tmp/ok.txt"), json::Value(auth)})}});
  EXPECT_EQ(fenced.fenced_path(args), auth);
  EXPECT_EQ(fenced.fenced_path(json::Value(json::Object{{"text", json::Value(auth)}})), std::nullopt);
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto out = run(fenced.dispatch("c", "mcp__playwright__browser_file_upload", args, {}, tx));
  EXPECT_EQ(out.text(), "browser tool arguments may not name the credential file " + auth);
}

TEST(SplitNamespacedTest, Cases) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_namespaced("mcp__a__b__c"), (P{{"a", "b__c"}}));
  EXPECT_EQ(split_namespaced("mcp____x"), (P{{"", "x"}}));
  EXPECT_EQ(split_namespaced("mcp__a"), P{});
  EXPECT_EQ(split_namespaced("mcp__"), P{});
  EXPECT_EQ(split_namespaced("shell"), P{});
}

TEST(RenderTest, Results) {
  auto text = [](std::string t) {
    return json::Value(json::Object{{"type", json::Value("text")}, {"text", json::Value(std::move(t))}});
  };
  auto result = [](json::Array content) {
    return json::Value(json::Object{{"content", json::Value(std::move(content))}});
  };
  EXPECT_EQ(render_result(result({}), false).text(), "(no content)");
  EXPECT_EQ(render_result(result({text("a"), text("b")}), false).text(), "a\n\nb");
  auto structured = json::Value(json::Object{{"content", json::Value(json::Array{})},
                                             {"structuredContent", json::Value(json::Object{{"a", json::Value(1)}})}});
  EXPECT_EQ(render_result(structured, false).text(), "[structured content]\n{\n  \"a\": 1\n}");
  auto long_text = render_result(result({text(std::string(20000, 'x'))}), false).text();
  EXPECT_EQ(long_text.size(), 16384u);
  EXPECT_TRUE(long_text.ends_with("\n[MCP text content truncated]"));
  EXPECT_EQ(truncate_with_marker("aa\xc3\xa9", 3 + 0, "L"), "\n[L");
  EXPECT_EQ(truncate_with_marker(std::string(10, 'a') + "\xc3\xa9" + std::string(30, 'b'), 25, "L").size(), 24u);

  std::string png = dovek_testing::png_image(2, 2);
  auto image = [](std::string data, std::string mime) {
    return json::Value(json::Object{
        {"type", json::Value("image")}, {"data", json::Value(std::move(data))}, {"mimeType", json::Value(mime)}});
  };
  auto good = render_result(result({image(dovek_formats::base64::encode(png), "image/png")}), false);
  EXPECT_FALSE(good.is_error);
  EXPECT_EQ(good.text(), "[Image attached: image/png, " + std::to_string(png.size()) + " bytes]");
  ASSERT_EQ(good.images.size(), 1u);
  auto wrong = render_result(result({image(dovek_formats::base64::encode(png), "image/jpeg")}), false);
  EXPECT_TRUE(wrong.is_error);
  EXPECT_EQ(wrong.text(), "[Image unavailable: unsupported image format or mismatched MIME type]");
  json::Array many;
  for (int i = 0; i < 33; ++i) many.push_back(image(dovek_formats::base64::encode(png), "image/png"));
  auto too_many = render_result(result(std::move(many)), false);
  EXPECT_TRUE(too_many.is_error);
  EXPECT_TRUE(too_many.text().ends_with("[Image unavailable: too many images in one tool result]"));
  EXPECT_EQ(render_result(result({image("!!", "image/png")}), false).text(),
            "[Image unavailable: invalid image encoding]");

  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  stream_browser_outcome(tx, true, ToolOutcome::ok("one\ntwo\n"));
  std::vector<std::string> got;
  while (auto c = rx.try_recv()) got.push_back(*c);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", ""}));
}

}  // namespace
}  // namespace dovek_mcp::dispatcher
