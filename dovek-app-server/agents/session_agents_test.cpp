/*
 * Checks SessionAgents against a scripted runtime: failures end up as warnings, a new watcher gets
 * a listing that is still current, and working children keep the session at work. The fixture owns
 * the executor, the log capture and a default session. Tests script the fake's answers through its
 * public fields, run an operation to its end, then read the counters and the captured warnings.
 */
#include "dovek-app-server/agents/session_agents.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/client_testing.h"
#include "log/log.h"

namespace dovek_app_server::agents {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::agents::LocalAgentRuntime;
using dovek_app_server::agents::Reports;
using dovek_app_server::agents::SessionAgents;
using dovek_app_server::server_testing::TestClient;

// The runtime as the session sees it, with scripted answers.
class FakeRuntime final : public LocalAgentRuntime {
 public:
  dovek_async::Async<std::expected<void, std::string>> stop() const override { co_return stop_answer; }
  dovek_async::Async<void> join() const override {
    ++joins;
    co_return;
  }
  dovek_async::Async<std::expected<std::vector<dovek_runtime::subagents::AgentMessage>, std::string>> sync(
      dovek_runtime::subagents::RootContext) const override {
    // sync_answer decides just between success and failure; a success hands over an empty list, so
    // no test here sees messages come out of a sync.
    if (!sync_answer) co_return std::unexpected(sync_answer.error());
    co_return std::vector<dovek_runtime::subagents::AgentMessage>{};
  }
  dovek_async::Async<std::expected<void, std::string>> settle(std::vector<uint64_t>, bool) const override {
    // Each call is counted and then fails, so one settle shows up both in the counter and as a
    // warning.
    ++settles;
    co_return std::unexpected(std::string("mailbox gone"));
  }
  dovek_async::Async<std::expected<std::vector<v1::AgentSnapshot>, std::string>> list() const override {
    // The error wins over `listing`, which lets a table row set both and still get a failed
    // listing.
    if (list_error) co_return std::unexpected(*list_error);
    if (listing) co_return *listing;
    // The first listing is overtaken by a change of the agents.
    if (lists++ == 0 && reports) reports->publish_agent_update();
    v1::AgentSnapshot s;
    // lists was already raised by the check above, so the id carries the number of the listing:
    // the first call answers agent-1, the second agent-2. A test can tell from the id which
    // listing reached the client.
    s.id = "agent-" + std::to_string(lists.load());
    co_return std::vector<v1::AgentSnapshot>{s};
  }

  dovek_async::Async<std::expected<void, std::string>> suspend() const override {
    ++suspends;
    co_return std::unexpected(std::string("local agent runtime is shutting down"));
  }

  std::expected<void, std::string> stop_answer;
  std::expected<void, std::string> sync_answer;
  // When set, what every listing answers.
  std::optional<std::vector<v1::AgentSnapshot>> listing;
  std::optional<std::string> list_error;
  // Mutable because the interface's methods are const, and atomic because the coroutines run on
  // the executor while the test thread reads the counts.
  mutable std::atomic<int> joins{0}, settles{0}, lists{0}, suspends{0};
  std::shared_ptr<Reports> reports;
};

class SessionAgentsTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the operation has finished, so the checks that follow see all its
  // effects.
  void run(dovek_async::Async<void> op) { dovek_async::spawn(rt.executor(), std::move(op)).wait(); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // Each entry becomes the message and the value of its first field, which for these warnings is
    // the error text.
    for (const auto& e : capture.events())
      out.push_back(e.message + ": " + (e.fields.empty() ? "" : e.fields[0].second));
    return out;
  }

  dovek_async::Runtime rt{1, 1};
  dovek_log::Capture capture;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>("t1", dovek_app_server::subscribers::Subscribers());
  // Declared after runtime and reports because members are initialised in declaration order and
  // this one takes both.
  SessionAgents agents{"s1", runtime, reports};
};

TEST_F(SessionAgentsTest, FailuresAreWarningsAndTheTaskIsStillAwaited) {
  runtime->stop_answer = std::unexpected(std::string(dovek_app_server::agents::kRuntimeShutDown));
  runtime->sync_answer = std::unexpected(std::string("no root context"));
  run(agents.stop());
  EXPECT_TRUE(dovek_async::spawn(rt.executor(), agents.before_turn({})).wait().empty());
  // An empty list must not reach the runtime: the single settle counted below belongs to the next
  // call, the one with 7.
  run(agents.after_turn({}, /*delivered=*/true));
  run(agents.after_turn({7}, /*delivered=*/true));
  run(agents.signed_out());
  // The scripted stop has failed by now, so a count of 1 shows that the join is made after a
  // failed stop too.
  EXPECT_EQ(runtime->joins.load(), 1);
  EXPECT_EQ(runtime->settles.load(), 1);
  EXPECT_EQ(runtime->suspends.load(), 1);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "local agents did not stop cleanly: local agent runtime is shut down",
                            "local agents could not sync with their session: no root context",
                            "local agent messages could not be settled: mailbox gone",
                            "local agents could not be suspended: local agent runtime is shutting down",
                        }));
}

TEST_F(SessionAgentsTest, NewWatcherListsAgainWhenTheAgentsChangedMeanwhile) {
  TestClient client{rt.executor()};
  dovek_app_server::subscribers::Subscribers subs;
  v1::ThreadStarted started;
  started.thread.emplace().thread_id = "t1";
  // Watcher 4 is the id that catch_up is given below, and `client` collects what is sent to it.
  subs.add(4, client.outbound(), {.name = "viewer"}, started);
  auto watched = std::make_shared<Reports>("t1", subs);
  // The fake publishes its change through the same Reports the session uses; through another one
  // the mark would not move and the first listing would be accepted.
  runtime->reports = watched;
  SessionAgents session{"s1", runtime, watched};
  (void)client.take();
  // Round one takes a mark, the fake publishes a change during the listing, and agent-1 is
  // refused. Round two meets no change, so agent-2 is accepted.
  run(session.catch_up(4));
  EXPECT_EQ(runtime->lists.load(), 2);
  std::vector<std::string> agents_sent;
  for (const auto& f : client.take()) {
    if (const auto* changed = f.notification()->agent_changed()) agents_sent.push_back(changed->agent->id);
  }
  // The overtaken listing must leave nothing behind: agent-1 is never sent.
  EXPECT_EQ(agents_sent, std::vector<std::string>{"agent-2"});
}

// A child starting or running keeps the session at work, and so do its messages waiting for the
// session; ended children do not, nor does a listing that fails.
TEST_F(SessionAgentsTest, ChildrenAtWorkKeepTheSessionWorking) {
  using S = v1::AgentState;
  const struct {
    const char* name;
    std::vector<S> states;
    bool message_waits, list_fails, at_work;
  } rows[] = {
      {"no children", {}, false, false, false},
      {"one running", {S::Completed, S::Running}, false, false, true},
      {"one starting", {S::Starting}, false, false, true},
      {"all ended", {S::Completed, S::Failed, S::Interrupted}, false, false, false},
      {"a message waits", {S::Completed}, true, false, true},
      {"the listing fails", {}, false, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = std::make_shared<FakeRuntime>();
    // An engaged but empty listing makes the row without children answer an empty list. Left
    // unset, the fake would make up an agent of its own.
    fake->listing.emplace();
    for (S state : row.states) fake->listing->push_back(v1::AgentSnapshot{.state = state});
    if (row.list_fails) fake->list_error = "local agent runtime is shut down";
    auto told = std::make_shared<Reports>("t1", dovek_app_server::subscribers::Subscribers());
    // The one child in this row has completed, so the expected true can come only from the waiting
    // message.
    if (row.message_waits) told->publish_agent_message(std::nullopt, 1);
    const SessionAgents session{"s1", fake, told};
    EXPECT_EQ(dovek_async::spawn(rt.executor(), session.at_work()).wait(), row.at_work);
  }
}

}  // namespace

}  // namespace dovek_app_server::agents
