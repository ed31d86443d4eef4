// Servers that wait for a login, and browser servers behind a session's composite dispatch:
// origins asked once, the credential fence, and approvals that outlive a refresh.

#include <gtest/gtest.h>

#include "dovek-mcp/manager.h"
#include "dovek-mcp/refresh.h"
#include "dovek-runtime/mcp_testing.h"
#include "dovek-tools/registry.h"

namespace dovek_runtime::mcp {
namespace {

namespace fs = std::filesystem;
using dovek_mcp::manager::ServerState;
using mcp_testing::CountingPrompter;
using mcp_testing::fake_server_entry;
using mcp_testing::SessionMcpTest;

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

// The fence of every generation is the one the registry resolved when it was made: neither the
// dispatch nor the generations that turns' refreshes install (on a session's loop) resolve the
// state root again.
TEST_F(SessionMcpTest, GenerationsKeepTheRegistrysCredentialFence) {
  auto m = discover(fake_server_entry("web", "normal", "capability = \"browser\"\n"));
  ASSERT_TRUE(m) << m.error().to_string();
  auto hooked = std::make_shared<dovek_mcp::manager::McpManager>(**m);
  hooked->refresh = std::make_shared<SameServers>();
  const fs::path link = work_.path() / "state-link";
  fs::create_directory_symlink(state_.path(), link);
  auto ctx = std::make_shared<dovek_tools::registry::ToolContext>();
  ctx->workspace_root = work_.path();
  ctx->state_root = link;
  auto registry = dovek_tools::registry::ToolRegistry::with_default_tools(ctx);
  ASSERT_TRUE(registry);
  // From here on, resolving the state root would no longer find the folder the registry fenced.
  fs::remove(link);
  auto d = build_composite_dispatch(std::make_shared<const dovek_tools::registry::ToolRegistry>(std::move(*registry)),
                                    hooked, std::make_shared<CountingPrompter>());
  const auto auth = (fs::canonical(state_.path()) / "auth.json").native();
  const std::string read = R"({"name":"mcp__web__echo","arguments":{"path":")" + auth + R"("}})";
  const std::string refused = "browser tool arguments may not name the credential file " + auth;
  EXPECT_EQ(call(*d, "tool_call", read).text(), refused);
  auto before = d->mcp();
  run(d->prepare_turn({}));
  EXPECT_NE(d->mcp(), before);
  EXPECT_EQ(call(*d, "tool_call", read).text(), refused);
}

}  // namespace
}  // namespace dovek_runtime::mcp
