// A session's MCP start-up from config.toml and the composite dispatch over its manager, with
// the fake stdio server as the peer.

#include "dovek-runtime/mcp.h"

#include <gtest/gtest.h>

#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/manager.h"
#include "dovek-runtime/mcp_testing.h"
#include "dovek-tools/registry.h"

namespace dovek_runtime::mcp {
namespace {

namespace fs = std::filesystem;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_mcp::manager::ServerState;
using mcp_testing::CountingPrompter;
using mcp_testing::fake_server_entry;
using mcp_testing::SessionMcpTest;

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

// The registry approves a mutating call at once; the session's copy that asks for changes puts
// it to the person first, and leaves read-only calls to the registry.
TEST_F(SessionMcpTest, AskingForChangesPutsMutatingNativeCallsToThePrompter) {
  struct DenyingPrompter : dovek_tools::approval::ApprovalPrompter {
    mutable std::vector<std::string> asked;
    dovek_async::Async<ApprovalDecision> approve(dovek_tools::approval::ApprovalRequest r,
                                                 dovek_tools::approval::CancelToken) const override {
      asked.push_back(r.args_preview());
      co_return ApprovalDecision::Deny;
    }
  };
  auto prompter = std::make_shared<DenyingPrompter>();
  auto ctx = std::make_shared<dovek_tools::registry::ToolContext>();
  ctx->workspace_root = work_.path();
  ctx->state_root = state_.path();
  auto tools = dovek_tools::registry::ToolRegistry::with_default_tools(ctx);
  ASSERT_TRUE(tools);
  auto d = build_composite_dispatch(std::make_shared<const dovek_tools::registry::ToolRegistry>(std::move(*tools)),
                                    nullptr, prompter);
  auto args = dovek_mcp::client::parse_json(R"({"input":"*** Begin Patch\n*** End Patch\n"})").value();
  EXPECT_EQ(run(d->approve("c1", "apply_patch", args, {})), ApprovalDecision::Approve);
  EXPECT_TRUE(prompter->asked.empty());

  auto asking = d->asking_for_changes(prompter, work_.path().string());
  EXPECT_EQ(run(asking.approve("c1", "apply_patch", args, {})), ApprovalDecision::Deny);
  EXPECT_EQ(prompter->asked, std::vector<std::string>{"Tool: apply_patch\nFolder: " + work_.path().string() +
                                                      "\nInput:\n" + args.dump()});
  EXPECT_EQ(run(asking.approve("c2", "read_file", args, {})), ApprovalDecision::Approve);
  EXPECT_EQ(prompter->asked.size(), 1u);
}

}  // namespace
}  // namespace dovek_runtime::mcp
