// The browser servers behind the MCP tool dispatcher: origins approved once per server, URLs
// that are never allowed, and uploads that would hand over the credential file.

#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"

#include "dovek-mcp/dispatcher_testing.h"
#include "dovek-tools/path_policy.h"
#include "execution-contracts/progress.h"
#include "testing/held_pool.h"

namespace dovek_mcp::dispatcher {
namespace {

namespace fs = std::filesystem;
namespace json = dovek_formats::json;
using dispatcher_testing::DispatcherTest;
using dovek_execution_contracts::outcome::ApprovalDecision;

TEST_F(DispatcherTest, BrowserOriginsAreApprovedOncePerServer) {
  json::Value args(
      json::Object{{"a", json::Value("https://one.example/x")}, {"b", json::Value("https://two.example")}});
  const std::string name = "mcp__playwright__browser_snapshot";
  EXPECT_FALSE(dispatcher_->is_read_only_call(name, args));
  // Two origins are pending, but the denial message speaks of the first only, while the dispatch
  // error below lists both.
  EXPECT_EQ(dispatcher_->approval_denial_message(name, args), "no person here for https://one.example");
  EXPECT_EQ(call(name, args).text(),
            "browser origin https://one.example, https://two.example has not been approved for MCP server "
            "'playwright'");

  // One denial is enough: the second origin is never asked about, so the prompter has seen a
  // single request.
  prompter_->answers = {ApprovalDecision::Deny};
  EXPECT_EQ(run(dispatcher_->approve("c", name, args, {})), ApprovalDecision::Deny);
  EXPECT_EQ(prompter_->asked.size(), 1u);
  EXPECT_EQ(prompter_->asked[0], "https://one.example | Browser MCP server 'playwright' wants to access this origin");

  // Two answers are needed because the denial recorded nothing, so both origins are still pending.
  prompter_->answers = {ApprovalDecision::Approve, ApprovalDecision::Approve};
  EXPECT_EQ(run(dispatcher_->approve("c", name, args, {})), ApprovalDecision::Approve);
  EXPECT_TRUE(dispatcher_->approvals().contains("playwright", "https://two.example"));
  // The same call was not read-only above; only the recorded approvals have changed.
  EXPECT_TRUE(dispatcher_->is_read_only_call(name, args));

  // Approved origins do not help a URL with a refused scheme. `approve` denies it before reaching
  // the prompter.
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
  // The harmless first path shows that the search goes on through the array until it meets the
  // fenced file.
  json::Value args(json::Object{{"paths", json::Value(json::Array{json::Value("/tmp/ok.txt"), json::Value(auth)})}});
  EXPECT_EQ(fenced.fenced_path(args), auth);
  // The same text under a member that is not a path argument is left alone.
  EXPECT_EQ(fenced.fenced_path(json::Value(json::Object{{"text", json::Value(auth)}})), std::nullopt);
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // No argument is a URL, so the origin check lets the call through and the refusal comes from the
  // fence.
  auto out = run(fenced.dispatch("c", "mcp__playwright__browser_file_upload", args, {}, tx));
  EXPECT_EQ(out.text(), "browser tool arguments may not name the credential file " + auth);
}

// Sets `done` only once the outcome is there, so a false flag means the dispatch is still waiting.
// `d` and `done` are borrowed and must outlive the task; the test ensures this by waiting for it.
[[nodiscard]] dovek_async::Async<dovek_execution_contracts::outcome::ToolOutcome> dispatch_and_mark(
    const McpDispatcher& d, json::Value args, std::atomic<bool>* done) {
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto dispatching = d.dispatch("c", "mcp__playwright__browser_file_upload", std::move(args), {}, tx);
  auto out = co_await std::move(dispatching);
  *done = true;
  co_return out;
}

// The fence looks the named paths up on the blocking pool: while the pool is busy (a slow or hung
// file system under a path the model named) the loop goes on serving, and the call is refused once
// the pool is free.
TEST_F(DispatcherTest, TheCredentialFenceLooksOnTheBlockingPool) {
  auto fence = std::make_shared<dovek_tools::path_policy::CredentialFence>(
      dovek_tools::path_policy::CredentialFence::for_state_root(state_.path()));
  McpDispatcher fenced(manager_, prompter_, fence);
  std::string auth = (fs::weakly_canonical(state_.path()) / "auth.json").native();
  json::Value args(json::Object{{"paths", json::Value(json::Array{json::Value(auth)})}});
  dovek_async::Runtime rt(1, 1);
  // Atomic because the task sets it on the runtime while the test reads it.
  std::atomic<bool> done{false};
  // The pool has to be held before the task is spawned; otherwise the lookup could finish early
  // and the check below would prove nothing.
  dovek_testing::HeldPool pool(rt);
  auto calling = dovek_async::spawn(rt.executor(), dispatch_and_mark(fenced, args, &done));
  // The loop still takes its turns here, which shows that the lookup does not block it.
  EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done));
  pool.release();
  EXPECT_EQ(calling.wait().text(), "browser tool arguments may not name the credential file " + auth);
}

}  // namespace
}  // namespace dovek_mcp::dispatcher
