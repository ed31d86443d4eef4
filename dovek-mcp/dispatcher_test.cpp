// The MCP tool dispatcher over a session's manager: definitions, the refusal texts by server
// state, and lazy starts with their retry advice.

#include <gtest/gtest.h>

#include "dovek-mcp/dispatcher_testing.h"
#include "dovek-mcp/manager.h"

namespace dovek_mcp::dispatcher {
namespace {

namespace json = dovek_formats::json;
using dispatcher_testing::DispatcherTest;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using manager_snapshot::ServerStatus;

TEST_F(DispatcherTest, DefinitionsOfRunningAndLazyServers) {
  auto defs = dispatcher_->definitions();
  // The two running fake servers share one script and give 5 tools each; the browser server gives
  // 21 although it has not been started.
  ASSERT_EQ(defs.size(), 5u + 5u + 21u);
  // Drops the second group of five, so that the browser tools follow the first fake server's
  // directly, from index 5.
  defs.erase(defs.begin() + 5, defs.begin() + 10);
  EXPECT_EQ(defs[0].name, "mcp__fake__crash");
  EXPECT_EQ(defs[2].name, "mcp__fake__env");
  EXPECT_EQ(defs[1].description, "Echoes\n\n[from MCP server: fake]");
  // A tool without a description gets a placeholder, and the server's name is still added after
  // it.
  EXPECT_EQ(defs[2].description, "(no description)\n\n[from MCP server: fake]");
  EXPECT_EQ(defs[5].name, "mcp__playwright__browser_click");
  EXPECT_TRUE(defs[5].description.ends_with("\n\n[from browser MCP server: playwright]"));

  EXPECT_TRUE(dispatcher_->is_read_only("mcp__fake__echo"));
  EXPECT_FALSE(dispatcher_->is_read_only("mcp__fake__env"));
  // The read-only list applies even while the server waits for a login. The disabled server below
  // was set up without a list, so its tool counts as one that may change things.
  EXPECT_TRUE(dispatcher_->is_read_only("mcp__auth__echo"));
  EXPECT_FALSE(dispatcher_->is_read_only("mcp__off__echo"));
  EXPECT_EQ(dispatcher_->tool_surface("mcp__playwright__browser_snapshot"), kBrowserSurface);
  EXPECT_EQ(dispatcher_->tool_surface("mcp__fake__echo"), 0);

  // Taken after the definitions were listed: the browser server is still only ready, so listing
  // its tools did not start it.
  auto snap = manager_->snapshot();
  std::vector<std::string> labels;
  for (const auto& [name, s] : snap) labels.push_back(name + "=" + std::string(s.status.label()));
  EXPECT_EQ(labels, (std::vector<std::string>{"auth=login required", "down=crashed", "fake=running",
                                              "fake__two=running", "off=disabled", "playwright=ready"}));
}

// Plan mode lets a call through only when it is read-only, and a call that may change things
// runs alone in its batch.
TEST_F(DispatcherTest, PlanModeAndExclusiveCallsFollowTheReadOnlyList) {
  const json::Value none(json::Object{});
  struct Row {
    const char* name;
    bool read_only;
  } rows[] = {{"mcp__fake__echo", true}, {"mcp__fake__env", false}, {"mcp__off__echo", false}};
  // Outside plan mode each of these calls is allowed. In plan mode the answer equals the read-only
  // flag, and the need to run alone is its opposite, also for a disabled server.
  for (const Row& r : rows) {
    EXPECT_TRUE(dispatcher_->allowed_in_mode_call(false, r.name, none)) << r.name;
    EXPECT_EQ(dispatcher_->allowed_in_mode_call(true, r.name, none), r.read_only) << r.name;
    EXPECT_EQ(dispatcher_->requires_exclusive_call(r.name, none), !r.read_only) << r.name;
  }
}

TEST_F(DispatcherTest, CallsAndRefusalTexts) {
  auto ok = call("mcp__fake__echo", json::Value(json::Object{{"a", json::Value(1)}}));
  // Asked directly, the manager reports the stored configuration error; through the dispatcher the
  // same server gives the "is not running" text in the table below.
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
  // One row for each way a name can fail before a tool runs: no separator after the server, login
  // needed, server down, server off, server not configured, and a running server without that
  // tool.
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
    // call() refills chunks_ each time, so this shows that the refusal itself streamed nothing.
    EXPECT_TRUE(chunks_.empty()) << k.name;
  }
  // A name splits at its first "__" after the prefix, so a server whose name holds "__" is never
  // reached: its tools go to the server named by the name's first part, or to no server.
  EXPECT_EQ(call("mcp__fake__two__echo", json::Value(json::Object{{"b", json::Value(2)}})).text(),
            "unknown MCP tool 'mcp__fake__two__echo': server 'fake' has no 'two__echo'");
  // The server fake__two does list echo as read-only, but the name is looked up as the tool
  // two__echo of fake, which is on no list.
  EXPECT_FALSE(dispatcher_->is_read_only("mcp__fake__two__echo"));
  // Approval does not settle whether the tool exists: this name is approved here, though the call
  // above was refused as unknown.
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__fake__two__echo", json::Value(), {})), ApprovalDecision::Approve);
  // The token was cancelled before the call, so a tool that otherwise echoes its arguments gives
  // the cancellation text instead.
  auto c = call("mcp__fake__echo", json::Value(), cancelled);
  EXPECT_EQ(c.text(), "(cancelled by user)");
  // A name that does not split is denied outright, and a cancelled token denies even a read-only
  // tool. The disabled server's tool is approved, and its refusal comes from the call, as in the
  // table.
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__files", json::Value(), {})), ApprovalDecision::Deny);
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__fake__echo", json::Value(), cancelled)), ApprovalDecision::Deny);
  EXPECT_EQ(run(dispatcher_->approve("c", "mcp__off__x", json::Value(), {})), ApprovalDecision::Approve);
}

TEST_F(DispatcherTest, LazyStartFailureIsRetriedAfterFiveSeconds) {
  // The first call is what tries to start the browser server, and it fails because the fixture
  // gives its child no usable PATH.
  auto first = call("mcp__playwright__browser_snapshot");
  ASSERT_TRUE(first.is_error);
  const std::string advice =
      ". After repairing prerequisites, retry this tool (at most one startup attempt every 5 seconds), or open `/mcp`, "
      "select `playwright`, and choose Reconnect to reset startup immediately.";
  // The stored reason is the start's error, whole; the call's error carries it as its message.
  const std::string reason = "MCP server 'playwright' handshake failed: Node.js is missing from the MCP child PATH.";
  EXPECT_TRUE(first.text().starts_with("MCP server 'playwright' handshake failed: " + reason)) << first.text();
  EXPECT_TRUE(first.text().ends_with(advice)) << first.text();
  // Streamed line by line for a browser server.
  EXPECT_FALSE(chunks_.empty());
  // Repeated at once, the call must give the very same text, advice included.
  auto again = call("mcp__playwright__browser_snapshot");
  EXPECT_EQ(again.text(), first.text());
  auto snap = manager_->snapshot();
  // The failed start has moved the server from ready to crashed, and the reason is kept in that
  // state.
  EXPECT_EQ(snap.at("playwright").status.label(), "crashed");
  const auto& crashed = std::get<ServerStatus::Crashed>(snap.at("playwright").status.value);
  // Ties the whole text together: the prefix, the stored reason unchanged, then the advice. As the
  // stored reason has the same prefix, those words appear twice in the text.
  EXPECT_EQ(again.text(), "MCP server 'playwright' handshake failed: " + crashed.reason + advice);
  EXPECT_TRUE(crashed.reason.starts_with(reason)) << crashed.reason;
}

}  // namespace
}  // namespace dovek_mcp::dispatcher
