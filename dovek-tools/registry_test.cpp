/*
 * Drives a ToolRegistry through its public calls and checks which tools a context brings, what an
 * unknown name gets, who approves a mutating call, and what a dispatch returns. The tests build a
 * ToolContext, hand it to with_default_tools and read the results as plain values. Short
 * operations go through run(), which blocks until they finish. The cancellation test keeps a
 * runtime of its own, because it must act while the call is still pending.
 */
#include "dovek-tools/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/agents.h"
#include "dovek-tools/approval.h"
#include "dovek-tools/registry/native_factories.h"
#include "dovek-tools/request_user_input.h"
#include "formats/record.h"
#include "testing/temp_home.h"

// Services of later subsystems, only as handles the registry tests for presence.
namespace dovek_memory {
// Complete though empty, since std::make_shared below cannot create an object of a type that is
// only declared.
class MemoryRuntime {};
}  // namespace dovek_memory
namespace dovek_tools::root_messaging {
class RootMessenger {};
}  // namespace dovek_tools::root_messaging

namespace dovek_tools::registry {
namespace {

using dovek_async::Async;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_formats::json::parse;

struct Agents : agents::AgentRuntime {
  // True stands for a child agent's runtime; the first test expects spawn_agent, followup_task and
  // interrupt_agent to be left out for it.
  bool scoped;
  explicit Agents(bool s) : scoped(s) {}
  bool is_scoped() const override { return scoped; }
};

// The process id keeps test processes running at once apart. Repeated calls in one process give
// the same directory, as create_directories accepts one that exists.
std::filesystem::path temp_dir() {
  auto p = std::filesystem::temp_directory_path() / ("registry-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

// Fills in a real directory when the context names none, because with_default_tools fails on a
// root that does not exist. The context is taken by value, so the caller's own copy keeps its
// empty root.
ToolRegistry registry(ToolContext ctx) {
  if (ctx.workspace_root.empty()) ctx.workspace_root = temp_dir();
  auto r = ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(std::move(ctx)));
  EXPECT_TRUE(r);
  return std::move(*r);
}

// Keeps the order of definitions() and does not sort, so comparing with a sorted list also checks
// the registry's ordering.
std::vector<std::string> names(const ToolRegistry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.definitions()) out.push_back(d.name);
  return out;
}

// Blocks the calling thread until the operation is done, and the runtime lives only that long. An
// operation that waits for something the same test does later would hang here.
template <class T>
T run(Async<T> op) {
  dovek_async::Runtime rt(2);
  return dovek_async::spawn(rt.executor(), std::move(op)).wait();
}

TEST(Registry, OffersItsToolsUnderTheirConditionsSortedByName) {
  // In ascending byte order, where a name comes before its own extensions: shell, shell_stop,
  // shell_wait. A new unconditional tool has to be added at its sorted place.
  const std::vector<std::string> base = {"apply_patch",
                                         "canvas",
                                         "cloud_task",
                                         "find",
                                         "grep",
                                         "image_gen",
                                         "list_available_plugins_to_install",
                                         "list_dir",
                                         "megaplan",
                                         "megareview",
                                         "propose_plan",
                                         "read_file",
                                         "read_skill",
                                         "request_plugin_install",
                                         "request_service_connection",
                                         "request_user_input",
                                         "shell",
                                         "shell_stop",
                                         "shell_wait",
                                         "update_plan",
                                         "view_image",
                                         "web_run",
                                         "write_stdin"};
  EXPECT_EQ(names(registry({})), base);

  ToolContext scoped;
  scoped.agents = std::make_shared<Agents>(true);
  auto with_scoped = names(registry(scoped));
  for (std::string_view n : {"send_message", "wait_agent", "list_agents"})
    EXPECT_NE(std::find(with_scoped.begin(), with_scoped.end(), n), with_scoped.end()) << n;
  // A scoped runtime may talk to agents but not start or steer them, so these names must be absent
  // and the search has to reach end().
  for (std::string_view n : {"spawn_agent", "followup_task", "interrupt_agent"})
    EXPECT_EQ(std::find(with_scoped.begin(), with_scoped.end(), n), with_scoped.end()) << n;

  ToolContext all;
  all.agents = std::make_shared<Agents>(false);
  all.memory = std::make_shared<dovek_memory::MemoryRuntime>();
  all.root_messenger = std::make_shared<root_messaging::RootMessenger>();
  all.automation_enabled = true;
  // The base list has 23 names, so these four settings together account for 13 more factories. An
  // unscoped runtime is used, as a scoped one would bring fewer agent tools.
  EXPECT_EQ(registry(all).factories().size(), 36u);

  // Calls with_default_tools directly, because the registry() helper expects success.
  ToolContext missing;
  missing.workspace_root = "/nonexistent/root/of/a/workspace";
  auto failed = ToolRegistry::with_default_tools(std::make_shared<const ToolContext>(missing));
  // Ends the test if a registry came back after all, since error() may only be read on a failed
  // result.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "path '/nonexistent/root/of/a/workspace': No such file or directory (os error 2)");
}

TEST(Registry, AnswersForUnknownToolsAndApprovesEverything) {
  ToolRegistry r = registry({});
  dovek_formats::json::Value none;
  // An unknown name gets the restrictive answers: not read-only, allowed in neither mode, and
  // exclusive.
  EXPECT_FALSE(r.is_read_only("nope"));
  EXPECT_FALSE(r.is_read_only_call("nope", none));
  EXPECT_FALSE(r.allowed_in_mode_call(false, "nope", none));
  EXPECT_FALSE(r.allowed_in_mode_call(true, "nope", none));
  EXPECT_TRUE(r.requires_exclusive_call("nope", none));
  EXPECT_EQ(r.tool_surface("nope"), 0);
  EXPECT_EQ(r.dispatch_kind("read_file", none), dovek_execution_contracts::dispatch::DispatchKind::Native);
  EXPECT_EQ(r.effective_call("x", 1).name, "x");
  EXPECT_FALSE(r.approval_denial_message("x", none));

  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  // The backtick inside the name shows that it is put into the error text as it stands, without
  // escaping.
  auto out = run(r.dispatch("c1", "nope`x", none, {}, tx));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "unknown tool `nope`x`");
  // No tool ran, so the outcome must carry no paths, images, changes or event beside its error.
  EXPECT_TRUE(out.touched_paths.empty() && out.images.empty() && out.committed_changes.empty() && !out.event);
}

// The registry asks nobody: a mutating call is approved at once. An interactive session must
// therefore reach it through a dispatch that asks a person first, as this one does for every
// call that is not read-only.
TEST(Registry, ApprovalOfMutatingCallsBelongsToTheDispatchAroundIt) {
  struct CountingPrompter : approval::ApprovalPrompter {
    // Mutable because approve() is const in the interface but still has to count.
    mutable int asked = 0;
    Async<ApprovalDecision> approve(approval::ApprovalRequest, approval::CancelToken) const override {
      ++asked;
      // Denies, while the registry approves, so the decision alone tells which of the two settled
      // a call.
      co_return ApprovalDecision::Deny;
    }
  };
  auto prompter = std::make_shared<CountingPrompter>();
  ToolRegistry r = registry({});
  auto args = *parse(R"({"input":"*** Begin Patch\n*** End Patch\n"})");
  EXPECT_EQ(run(r.approve("c1", "apply_patch", args, {})), ApprovalDecision::Approve);
  EXPECT_EQ(prompter->asked, 0);

  // A coroutine lambda reads its captures through the closure object, which must therefore outlive
  // the call. Here it is a named local and run() waits for the end before the test goes on.
  auto asking_approve = [&](std::string_view name) -> Async<ApprovalDecision> {
    CancelToken cancel;
    if (!r.is_read_only_call(name, args)) {
      approval::ApprovalRequest req{approval::ApprovalRequest::ExternalTool{std::string(name), ".", args.dump()}};
      auto ask = prompter->approve(std::move(req), cancel);
      // A refusal ends here, before the registry's own approve() could turn it into an approval.
      if (co_await std::move(ask) == ApprovalDecision::Deny) co_return ApprovalDecision::Deny;
    }
    auto own = r.approve("c1", name, args, cancel);
    co_return co_await std::move(own);
  };
  EXPECT_EQ(run(asking_approve("apply_patch")), ApprovalDecision::Deny);
  EXPECT_EQ(prompter->asked, 1);
  EXPECT_EQ(run(asking_approve("read_file")), ApprovalDecision::Approve);
  // Still 1 after apply_patch raised it from 0: read_file is read-only and goes straight to the
  // registry.
  EXPECT_EQ(prompter->asked, 1);
}

// A tool that reports progress, records a path and image, and waits for the session's cancel.
struct WaitingTool final : mirel_core::tool::ToolDyn {
  ToolChunkTx progress;
  ToolCallArtifacts artifacts;
  CancelToken cancel;
  WaitingTool(ToolChunkTx p, ToolCallArtifacts a, CancelToken c)
      : progress(std::move(p)), artifacts(std::move(a)), cancel(std::move(c)) {}
  std::string name() const override { return "waiting"; }
  Async<ToolDefinition> definition(std::string) const override { co_return ToolDefinition{"waiting", "", {}}; }
  Async<mirel_core::tool::CallResult> call(std::string args) const override {
    // Echoes the argument text as received, which lets the test see how the registry wrote the
    // JSON out.
    progress.send("got " + args);
    artifacts.touched_paths()->push("/w/one");
    artifacts.images()->push(ToolImage{"image/png", dovek_execution_contracts::outcome::share("png"), {}});
    // Sent after the path and image are recorded, so whoever has read this chunk knows that both
    // are in place.
    progress.send("waiting");
    co_await cancel.cancelled();
    // The first line has the form of a committed change, so the test can check that changes are
    // collected from a failed call too.
    co_return std::unexpected(mirel_core::tool::ToolError::call("A /w/one\nerror: cancelled"));
  }
};

struct WaitingFactory final : ToolFactory {
  ToolDefinition definition() const override { return {"waiting", "Waits.", dovek_formats::json::Object{}}; }
  std::shared_ptr<const ToolDyn> build(const ToolContext& ctx, ToolChunkTx progress,
                                       const ToolCallArtifacts& artifacts) const override {
    // Hands over the context's cancel token, not the one passed to dispatch(), so cancelling the
    // session is what ends the wait.
    return std::make_shared<WaitingTool>(std::move(progress), artifacts, ctx.cancel);
  }
  bool is_read_only() const override { return false; }
  // Borrows apply_patch's reading of result texts; for this tool's error the test expects the
  // single entry "A /w/one".
  std::vector<std::string> committed_changes(std::string_view text) const override {
    return native_factories::apply_patch_committed_changes(text);
  }
};

TEST(Registry, DispatchesWithProgressUntilTheSessionCancels) {
  ToolContext ctx;
  ctx.workspace_root = temp_dir();
  // The context is copied here, yet cancelling the local one later must reach the tool, which
  // relies on copies of a token sharing their state.
  auto shared = std::make_shared<const ToolContext>(ctx);
  auto r = ToolRegistry::with_default_tools(shared);
  ASSERT_TRUE(r);
  r->insert("waiting", std::make_shared<WaitingFactory>());

  dovek_async::Runtime rt(2);
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto call = dovek_async::spawn(rt.executor(), r->dispatch("c7", "waiting", *parse(R"({"b":1,"a":[2]})"), {}, tx));
  { auto drop = std::move(tx); }
  std::vector<std::string> chunks;
  // Polls at most 500 times with 2 ms sleeps, roughly a second. If chunks fail to arrive, the
  // comparison below reports it instead of the test hanging.
  for (int i = 0; i < 500 && chunks.size() < 2; ++i) {
    if (auto c = rx.try_recv()) chunks.push_back(*c);
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The arguments went in as b, then a, and come out with their keys sorted.
  EXPECT_EQ(chunks, (std::vector<std::string>{R"(got {"a":[2],"b":1})", "waiting"}));
  // Must be checked before the cancel, to show that the call was really waiting for it.
  EXPECT_FALSE(call.is_finished());
  ctx.cancel.cancel();
  ToolOutcome out = call.wait();
  EXPECT_TRUE(out.is_error);
  // The tool's own text starts at "A /w/one"; the prefix comes from turning its error into an
  // outcome.
  EXPECT_EQ(out.text(), "ToolCallError: A /w/one\nerror: cancelled");
  EXPECT_EQ(out.committed_changes, std::vector<std::string>{"A /w/one"});
  EXPECT_EQ(out.touched_paths, std::vector<std::filesystem::path>{"/w/one"});
  ASSERT_EQ(out.images.size(), 1u);
  EXPECT_EQ(out.images[0].mime_type, "image/png");
  EXPECT_FALSE(out.event);
}

TEST(Registry, RequestUserInputAsksTheSessionsPrompter) {
  ToolContext ctx;
  ctx.user_input = std::make_shared<request_user_input::UnsupportedUserInputPrompter>();
  ToolRegistry r = registry(ctx);
  // Valid arguments, so that the failure can only come from the prompter.
  auto args = *parse(
      R"({"questions":[{"id":"env","header":"Env","question":"Which?","options":[{"label":"a","description":"A"},{"label":"b","description":"B"}]}]})");
  auto [tx, rx] = dovek_execution_contracts::progress::ToolChunkTx::channel();
  auto out = run(r.dispatch("c", "request_user_input", args, {}, tx));
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(out.text(), "ToolCallError: request_user_input is not supported in non-interactive mode");
  // Readable JSON that breaks the rule of at least one question, hence still a ToolCallError.
  auto bad = run(r.dispatch("c", "request_user_input", *parse(R"({"questions":[]})"), {}, tx));
  EXPECT_EQ(bad.text(), "ToolCallError: request_user_input requires at least one question");
  // Fails one step earlier, while the arguments are read, so the prefix is JsonError. Column 2 is
  // the closing brace of the two-character text.
  auto unreadable = run(r.dispatch("c", "request_user_input", *parse(R"({})"), {}, tx));
  EXPECT_EQ(unreadable.text(), "JsonError: missing field `questions` at line 1 column 2");
}

}  // namespace
}  // namespace dovek_tools::registry
