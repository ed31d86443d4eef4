// The agent runtimes over a coordinator whose children run in this process.
#include "dovek-runtime/subagents/coordinator/local_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-runtime/subagents/coordinator/envelope.h"
#include "dovek-runtime/subagents/coordinator_testing.h"
#include "dovek-tools/service/agents/tools.h"
#include "testing/wait_until.h"

namespace dovek_runtime::subagents::coordinator {
namespace {

using dovek_tools::agents::tools::AgentMessageArgs;
using test_support::FakeFactory;
using test_support::Fixture;

class LocalRuntime : public ::testing::Test {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_async::spawn(rt.executor(), std::move(op)).wait();
  }
  std::expected<AgentSnapshot, std::string> spawn(const std::string& message) {
    return run(root->spawn(SpawnAgentArgs{.message = message}, {}));
  }

  dovek_async::Runtime rt{2};
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::shared_ptr<LocalAgentRuntime> root = LocalAgentRuntime::start(
      rt.executor(), Fixture::root("root-session"), factory, [](const AgentSnapshot&) {}, [] {});
};

TEST_F(LocalRuntime, AChildsRuntimeActsAsTheChildAndRefusesTheRootsOperations) {
  auto child = spawn("hold on");
  ASSERT_TRUE(child) << child.error();
  ScopedAgentRuntime scoped(root->link().for_child(*AgentId::parse(child->agent_id)));
  EXPECT_FALSE(root->is_scoped());
  EXPECT_TRUE(scoped.is_scoped());

  auto before = run(root->list());
  EXPECT_EQ(run(scoped.spawn(SpawnAgentArgs{.message = "m"}, {})).error(), "only /root can spawn agents");
  EXPECT_EQ(run(scoped.followup_task(AgentMessageArgs{child->agent_id, "m"}, {})).error(),
            "only /root can restart agents");
  EXPECT_EQ(run(scoped.interrupt(child->agent_id, {})).error(), "only /root can interrupt agents");
  auto seen_by_child = run(scoped.list());
  ASSERT_TRUE(before && seen_by_child);
  ASSERT_EQ(seen_by_child->size(), 1u);
  EXPECT_EQ((*seen_by_child)[0].agent_id, (*before)[0].agent_id);
  EXPECT_EQ((*seen_by_child)[0].sequence, (*before)[0].sequence);  // the refusals changed nothing

  // The child's message reaches /root from the child's address, and the root's wait takes it.
  auto sent = run(scoped.send_message(AgentMessageArgs{"/root", "progress"}, {}));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->from.to_string(), "/root/" + child->agent_id);
  auto waited = run(root->wait({.targets = {"/root"}, .timeout = std::chrono::milliseconds(0)}, {}));
  ASSERT_TRUE(waited) << waited.error();
  ASSERT_EQ(waited->messages.size(), 1u);
  EXPECT_EQ(waited->messages[0].message, "progress");
  factory->release(child->agent_id);
  EXPECT_TRUE(run(root->shutdown({})));
}

TEST_F(LocalRuntime, ShutsDownOnceAndThenAnswersThatItIsShutDown) {
  ASSERT_TRUE(spawn("hold on"));
  EXPECT_TRUE(run(root->shutdown({})));
  EXPECT_EQ(run(root->shutdown({})).error(), "local agent runtime is shut down");
  EXPECT_EQ(run(root->list()).error(), "local agent runtime is shut down");
  EXPECT_EQ(run(root->spawn(SpawnAgentArgs{.message = "m"}, {})).error(), "local agent runtime is shut down");
}

// A child that ignores its cancellation holds the shutdown's drain until the drain's timer: the
// caller who gives up meanwhile is told so, but only once the coordinator's task has ended.
TEST_F(LocalRuntime, ACancelledShutdownStillWaitsForTheCoordinator) {
  ASSERT_TRUE(spawn("ignore it"));
  CancelToken cancel;
  auto started = std::chrono::steady_clock::now();
  auto stopping = dovek_async::spawn(rt.executor(), root->shutdown(cancel));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(stopping.is_finished());
  cancel.cancel();
  auto stopped = stopping.wait();
  EXPECT_EQ(stopped.error(), "agent operation cancelled");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_EQ(run(root->list()).error(), "local agent runtime is shut down");
}

// A caller's token ends its wait for the coordinator's answer: cancelled while the command waits
// unanswered, the call says so at once, and the command stays queued for the coordinator, whose
// late answer then reaches nobody. An answer that came first is the result. When the token and an
// answer are both there by the time the call wakes, the coordinator's failure for a command whose
// token it saw cancelled gives way to the cancellation, while a result the command produced stands.
TEST(CallLocal, TheCallersTokenEndsTheWaitForTheAnswer) {
  dovek_async::Runtime rt{1};
  using Answer = std::expected<AgentSnapshot, std::string>;
  const Answer made = AgentSnapshot{.agent_id = "agent_1"};
  const Answer refused = std::unexpected(std::string("agent creation cancelled"));
  const auto shown = [](const Answer& a) { return a ? "made " + a->agent_id : "failed: " + a.error(); };
  struct Case {
    const char* name;
    std::optional<Answer> answer;
    // Whether the token and the answer both arrive while the call cannot run.
    bool together;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cancelled first", std::nullopt, false, "failed: agent operation cancelled"},
      {"answered first", made, false, "made agent_1"},
      {"cancelled and refused together", refused, true, "failed: agent operation cancelled"},
      {"cancelled and answered together", made, true, "made agent_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No coordinator reads this channel: the test takes the command itself.
    auto shared = std::make_shared<CoordinatorLink::Shared>();
    CoordinatorLink link(shared, std::nullopt);
    CancelToken cancel;
    auto call = dovek_async::spawn(rt.executor(), link.spawn(SpawnAgentArgs{.message = "m"}, cancel));
    ASSERT_TRUE(dovek_testing::wait_until([&] { return shared->commands.ready(); }));
    Envelope queued;
    ASSERT_TRUE(shared->commands.try_receive(queued));
    auto* spawn = std::get_if<SpawnCmd>(&queued);
    ASSERT_NE(spawn, nullptr);
    std::promise<void> held;
    std::promise<void> release;
    if (c.together) {
      // Hold the runtime's only thread so the call sees both at once when it next runs.
      dovek_async::post(rt.executor(), [&held, gate = release.get_future().share()] {
        held.set_value();
        gate.wait();
      });
      held.get_future().wait();
      cancel.cancel();
      EXPECT_TRUE(spawn->reply.send(*c.answer));
      release.set_value();
    } else if (c.answer) {
      EXPECT_TRUE(spawn->reply.send(*c.answer));
      cancel.cancel();
    } else {
      cancel.cancel();
    }
    // Bounded: a call that waits for the answer alone never ends here.
    std::optional<Answer> result;
    const size_t first =
        dovek_async::spawn(rt.executor(), dovek_async::first_of(dovek_async::into(call.join(), result),
                                                                dovek_async::sleep_for(std::chrono::seconds(5))))
            .wait();
    ASSERT_EQ(first, 0u) << "the cancelled call still waits for its answer";
    ASSERT_TRUE(result);
    EXPECT_EQ(shown(*result), c.expected);
    if (!c.answer) {
      EXPECT_FALSE(spawn->reply.send(made));
    }
  }
}

// A wait's answer carries the messages it took from the caller's inbox. Cancelled while the answer
// comes, the wait loses none of them: they are its result, or they go back to the coordinator.
TEST(WaitLocal, TheMessagesOfAnAnswerThatMeetsTheCancelAreKept) {
  dovek_async::Runtime rt{1};
  struct Case {
    const char* name;
    bool answered;
    // Whether the token and the answer both arrive while the wait cannot run.
    bool together;
  };
  const std::vector<Case> cases = {
      {"cancelled first", false, false},
      {"answered first", true, false},
      {"cancelled and answered together", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No coordinator reads this channel: the test takes the commands itself.
    auto shared = std::make_shared<CoordinatorLink::Shared>();
    CoordinatorLink link(shared, std::nullopt);
    CancelToken cancel;
    auto call = dovek_async::spawn(rt.executor(), link.wait({"/root"}, std::chrono::seconds(30), cancel));
    ASSERT_TRUE(dovek_testing::wait_until([&] { return shared->commands.ready(); }));
    Envelope queued;
    ASSERT_TRUE(shared->commands.try_receive(queued));
    auto* wait = std::get_if<WaitCmd>(&queued);
    ASSERT_NE(wait, nullptr);
    const WaitState state{.snapshots = {}, .messages = {AgentMessage{.sequence = 1, .message = "hello"}}};
    std::promise<void> held;
    std::promise<void> release;
    if (c.together) {
      // Hold the runtime's only thread so the wait sees both at once when it next runs.
      dovek_async::post(rt.executor(), [&held, gate = release.get_future().share()] {
        held.set_value();
        gate.wait();
      });
      held.get_future().wait();
      cancel.cancel();
      EXPECT_TRUE(wait->reply.send(state));
      release.set_value();
    } else if (c.answered) {
      EXPECT_TRUE(wait->reply.send(state));
    } else {
      cancel.cancel();
    }
    // Bounded: a wait that never ends fails here.
    std::optional<std::expected<AgentWaitResult, std::string>> result;
    const size_t first =
        dovek_async::spawn(rt.executor(), dovek_async::first_of(dovek_async::into(call.join(), result),
                                                                dovek_async::sleep_for(std::chrono::seconds(5))))
            .wait();
    ASSERT_EQ(first, 0u);
    std::vector<std::string> kept;
    if (*result) {
      for (const auto& m : (*result)->messages) kept.push_back(m.message);
    } else {
      EXPECT_EQ(result->error(), "wait_agent cancelled");
    }
    for (Envelope back; shared->commands.try_receive(back);) {
      if (auto* returned = std::get_if<ReturnMessagesCmd>(&back))
        for (const auto& m : returned->messages) kept.push_back(m.message);
    }
    EXPECT_EQ(kept, c.answered ? std::vector<std::string>{"hello"} : std::vector<std::string>{});
  }
}

// After a logout the runtime keeps its place but refuses new work until the next login.
TEST_F(LocalRuntime, ASuspendedRuntimeRefusesMessagesThroughTheTool) {
  auto child = spawn("hold on");
  ASSERT_TRUE(child);
  ASSERT_TRUE(run(root->suspend()));
  auto tool = dovek_tools::agents::tools::agent_tool(dovek_tools::agents::tools::AgentTool::SendMessage, root, {}, {});
  auto answer = run(tool->call(R"({"target":")" + child->agent_id + R"(","message":"still there?"})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(),
            "ToolCallError: local agent runtime is suspended until account login completes");
  EXPECT_EQ(run(root->list()), std::vector<AgentSnapshot>{});
  EXPECT_TRUE(run(root->shutdown({})));
}

}  // namespace
}  // namespace dovek_runtime::subagents::coordinator
