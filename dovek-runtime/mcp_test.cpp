// A session's MCP start-up from config.toml and the composite dispatch over its manager, with
// the fake stdio server as the peer.

#include "dovek-runtime/mcp.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/manager.h"
#include "dovek-mcp/refresh.h"
#include "dovek-runtime/composite/dispatch.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/registry.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace dovek_runtime::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_mcp::manager::ServerState;
using dovek_tools::approval::ApprovalRequest;

class CountingPrompter : public dovek_tools::approval::ApprovalPrompter {
 public:
  mutable std::vector<std::string> asked;
  dovek_async::Async<ApprovalDecision> approve(ApprovalRequest r, CancelToken) const override {
    asked.push_back(std::get<ApprovalRequest::BrowserOrigin>(r.value).origin);
    co_return ApprovalDecision::Approve;
  }
};

std::string fake_server_entry(std::string_view name, std::string_view mode, std::string_view extra = "") {
  auto script = (dovek_testing::source_dir() / "dovek-mcp/testdata/fake_mcp_server.py").native();
  return "[mcp.servers." + std::string(name) + "]\ncommand = \"/usr/bin/python3\"\nargs = [\"" + script + "\", \"" +
         std::string(mode) + "\"]\n" +
         // Python's start on a busy machine can outlast the default.
         "startup_timeout_sec = 60\n" + std::string(extra);
}

class SessionMcpTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<const dovek_mcp::manager::McpManager>, Error> discover(std::string toml) {
    auto config = dovek_config::Config::from_toml(toml);
    EXPECT_TRUE(config) << config.error().to_string();
    McpHost host{dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}),
                 std::make_shared<const dovek_async::Executor>(rt_.blocking_executor())};
    return dovek_async::spawn(rt_.executor(), discover_servers(paths(), *config, work_.path(), std::nullopt, host))
        .wait();
  }
  dovek_config::paths::Paths paths() const { return dovek_config::paths::Paths::from_root(state_.path()).value(); }
  ToolOutcome call(const composite::CompositeDispatch& d, std::string name, std::string args) {
    auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
    auto v = dovek_mcp::client::parse_json(args).value();
    if (run(d.approve("c", name, v, {})) != ApprovalDecision::Approve) return ToolOutcome::error("denied");
    return run(d.dispatch("c", name, std::move(v), {}, tx));
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt_.executor(), std::move(op)).wait();
  }
  std::shared_ptr<const dovek_tools::registry::ToolRegistry> registry() {
    auto ctx = std::make_shared<dovek_tools::registry::ToolContext>();
    ctx->workspace_root = work_.path();
    ctx->state_root = state_.path();
    return std::make_shared<const dovek_tools::registry::ToolRegistry>(ctx);
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir state_, work_;
};

TEST_F(SessionMcpTest, NoServersConfiguredStartsNothing) {
  auto m = discover("");
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(*m);
  // Only the built-in browser server, off unless the configuration turns it on.
  ASSERT_EQ((*m)->servers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServerState::Disabled>((*m)->servers.at("playwright").value));
  EXPECT_EQ((*m)->refresh, nullptr);
  EXPECT_FALSE(fs::exists(state_.path() / "logs"));
}

TEST_F(SessionMcpTest, UnresolvableServersStartNothing) {
  auto m = discover(fake_server_entry("ok", "normal") + fake_server_entry("a__b", "normal"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), Error::Kind::Config);
  EXPECT_NE(m.error().to_string().find("must not contain '__'"), std::string::npos) << m.error().to_string();
  EXPECT_FALSE(fs::exists(state_.path() / "logs"));
}

TEST_F(SessionMcpTest, ServersStartInTheWorkingFolderWithLogsUnderTheStateRoot) {
  auto m = discover(fake_server_entry("fake", "normal") + fake_server_entry("broken", "exit"));
  ASSERT_TRUE(m) << m.error().to_string();
  const auto& servers = (*m)->servers;
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ServerState::Running>(servers.at("fake").value));
  EXPECT_TRUE(std::holds_alternative<ServerState::Failed>(servers.at("broken").value));
  EXPECT_TRUE(fs::exists(state_.path() / "logs" / "mcp" / "broken.log"));
  EXPECT_TRUE(fs::is_empty(work_.path()));

  auto prompter = std::make_shared<CountingPrompter>();
  auto d = build_composite_dispatch(registry(), *m, prompter);
  std::vector<std::string> names;
  for (const auto& def : d->definitions()) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tool_call", "tool_search"}));
  auto out = call(*d, "tool_call", R"({"name":"mcp__fake__env","arguments":{}})");
  ASSERT_FALSE(out.is_error) << out.text();
  auto env = dovek_mcp::client::parse_json(out.text());
  ASSERT_TRUE(env) << out.text();
  EXPECT_EQ(fs::path(env->find("cwd")->as_string()), fs::canonical(work_.path()));
  EXPECT_EQ(call(*d, "tool_call", R"({"name":"mcp__broken__env","arguments":{}})").text(),
            "Tool 'mcp__broken__env' is unavailable or not deferred; use tool_search for its current schema.");
}

TEST_F(SessionMcpTest, RemoteServerWithoutItsLoginWaitsForOne) {
  auto m = discover(
      "[mcp.servers.remote]\ntransport = \"streamable_http\"\nurl = \"http://127.0.0.1:9/mcp\"\n"
      "oauth_audience = \"aud\"\noauth_client = \"cli\"\noauth_scopes = [\"s\"]\n");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_TRUE(std::holds_alternative<ServerState::NeedsAuth>((*m)->servers.at("remote").value));
  auto d = build_composite_dispatch(registry(), *m, std::make_shared<CountingPrompter>());
  EXPECT_EQ(d->state()->catalog.tools.size(), 0u);
}

TEST_F(SessionMcpTest, BrowserCallsGoToThePrompterAndPassTheCredentialFence) {
  auto m = discover(fake_server_entry("web", "normal", "capability = \"browser\"\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto prompter = std::make_shared<CountingPrompter>();
  auto d = build_composite_dispatch(registry(), *m, prompter);
  auto out = call(*d, "tool_call", R"({"name":"mcp__web__echo","arguments":{"url":"https://example.com/a"}})");
  EXPECT_FALSE(out.is_error) << out.text();
  EXPECT_EQ(prompter->asked, (std::vector<std::string>{"https://example.com"}));
  auto auth = (fs::canonical(state_.path()) / "auth.json").native();
  auto fenced = call(*d, "tool_call", R"({"name":"mcp__web__echo","arguments":{"path":")" + auth + R"("}})");
  EXPECT_EQ(fenced.text(), "browser tool arguments may not name the credential file " + auth);
}

// Hands back the same servers, as a refresh that found nothing new would.
class SameServers final : public dovek_mcp::refresh::McpTurnRefresh {
 public:
  uint64_t epoch() const override { return 0; }
  dovek_async::Async<dovek_mcp::manager::McpManager> refresh(
      std::shared_ptr<const dovek_mcp::manager::McpManager> manager,
      std::optional<dovek_mcp::refresh::TurnIntegrations>) const override {
    dovek_mcp::manager::McpManager next = *manager;
    next.last_refresh = dovek_mcp::manager::TurnRefreshRecord{std::nullopt, 0, std::chrono::steady_clock::now()};
    co_return next;
  }
};

TEST_F(SessionMcpTest, AllowedBrowserOriginsSurviveARefresh) {
  auto m = discover(fake_server_entry("web", "normal", "capability = \"browser\"\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto hooked = std::make_shared<dovek_mcp::manager::McpManager>(**m);
  hooked->refresh = std::make_shared<SameServers>();
  auto prompter = std::make_shared<CountingPrompter>();
  auto d = build_composite_dispatch(registry(), hooked, prompter);
  const std::string visit = R"({"name":"mcp__web__echo","arguments":{"url":"https://example.com/a"}})";
  EXPECT_FALSE(call(*d, "tool_call", visit).is_error);
  auto before = d->mcp();
  for (int turn = 0; turn < 2; ++turn) run(d->prepare_turn({}));
  EXPECT_NE(d->mcp(), before);  // each turn installed a new generation
  EXPECT_FALSE(call(*d, "tool_call", visit).is_error);
  EXPECT_EQ(prompter->asked, (std::vector<std::string>{"https://example.com"}));
}

}  // namespace
}  // namespace dovek_runtime::mcp
