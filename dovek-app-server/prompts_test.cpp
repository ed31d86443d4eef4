/*
 * Drives the approval prompter end to end: a test client is subscribed on the session's loop, a
 * question is asked from a spawned task, and the frames the client receives show what was
 * announced. Each test builds its own runtime and subscribers, so no state passes between tests.
 * Subscribers change and pending questions are looked up through helpers that run on the owning
 * loop, while the test's thread blocks until they finish. Frames from attaching a client are taken
 * before its checks start, so that those count question traffic alone.
 */
#include "dovek-app-server/prompts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/outcome.h"
#include "rpc/frame.h"
#include "testing/wait_until.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
namespace prompts = dovek_app_server::prompts;
using dovek_app_server::server_testing::on_session_loop;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Subscribers;
using dovek_app_server::subscribers::Watcher;
using dovek_execution_contracts::cancel::CancelToken;
using dovek_execution_contracts::outcome::ApprovalDecision;
using End = prompts::Asked<ApprovalDecision>::End;
using namespace std::chrono_literals;

// Builds the notification that announces a question's end. Its kind is what the last test looks
// for as "ApprovalResolved".
v1::Notification resolved(const std::string& id) {
  v1::Notification n;
  n.set_approval_resolved().approval_id = id;
  return n;
}

// A question that cannot be framed ends as NotDelivered without ever waiting. As it was never
// registered, it has no end to announce.
TEST(PromptsTest, ANativeQuestionTooLargeToFrameIsNeverRegistered) {
  dovek_async::Runtime rt(1, 1);
  const auto owner = rt.loop(0);
  Subscribers subs(owner);
  TestClient native(rt.executor());
  v1::ThreadStarted started;
  on_session_loop(rt, owner, [&] { subs.add(1, native.outbound(), Watcher{.name = "n", .native = true}, started); });
  // Drops whatever attaching the client sent; otherwise the check for no frames below would see
  // it.
  native.take();
  prompts::Prompts<ApprovalDecision> p(subs, resolved, prompts::Audience::All, owner);
  // The command alone fills MAX_FRAME_LEN bytes, so the id and the encoding around it push the
  // frame over the limit.
  auto huge = [](const std::string& id) {
    v1::Notification n;
    auto& asked = n.set_approval_requested();
    asked.approval_id = id;
    asked.request.emplace().set_external_command().command = std::string(dovek_rpc::MAX_FRAME_LEN, 'x');
    return n;
  };
  // The 300 s time-out is far longer than the test should take: the result has to come from the
  // failed delivery, not from the clock.
  auto asked = dovek_async::spawn(rt.executor(), p.ask(huge, prompts::Audience::Native, 300s, {})).wait();
  EXPECT_EQ(asked.end, End::NotDelivered);
  EXPECT_TRUE(native.take().empty());  // no resolved notification either
  EXPECT_FALSE(dovek_app_server::server_testing::is_pending(rt, p));
  EXPECT_FALSE(subs.is_empty());  // the client was never sent the frame, so it stays
}

// A question for the local client is kept even with no client to show it to, and a client
// attaching later can be shown it and answer it.
TEST(PromptsTest, ALocalQuestionWaitsForTheLocalClientWithNobodyAttached) {
  dovek_async::Runtime rt(1, 1);
  const auto owner = rt.loop(0);
  Subscribers subs(owner);
  prompts::Prompts<ApprovalDecision> p(subs, resolved, prompts::Audience::All, owner);
  auto ask = [](const std::string& id) {
    v1::Notification n;
    n.set_approval_requested().approval_id = id;
    return n;
  };
  auto task = dovek_async::spawn(rt.executor(), p.ask(ask, prompts::Audience::LocalInteractive, 300s, {}));
  // The ask runs as its own task, so the question may not be registered yet when spawn returns.
  // Attaching and replaying before that could find nothing to show.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return dovek_app_server::server_testing::is_pending(rt, p); }));
  TestClient local(rt.executor());
  v1::ThreadStarted started;
  on_session_loop(rt, owner,
                  [&] { subs.add(3, local.outbound(), Watcher{.name = "l", .local_interactive = true}, started); });
  // Clears the frames of the attach, so that the one frame counted below comes from the replay.
  local.take();
  dovek_app_server::server_testing::replay(rt, p, 3);
  auto shown = dovek_app_server::server_testing::take_frames(local, 1);
  ASSERT_EQ(shown.size(), 1u);
  // Question ids are random, so the answer takes the id from the replayed frame. The 3 is the id
  // the client was added under, which must belong to the question's audience for the answer to be
  // admitted.
  EXPECT_TRUE(
      settle(rt, p.respond(shown[0].notification()->approval_requested()->approval_id, ApprovalDecision::Approve, 3)));
  auto asked = task.wait();
  EXPECT_EQ(asked.end, End::Answered);
  EXPECT_EQ(asked.answer, ApprovalDecision::Approve);
}

// The ask runs on another loop than the questions: however the question ends, its one "resolved"
// notification has gone out by the time the ask gives its result.
TEST(PromptsTest, AnAskFromAnotherLoopGivesItsResultAfterTheEndIsAnnounced) {
  using Prompts = prompts::Prompts<ApprovalDecision>;
  // One way for a question to end: `end` brings it about once the client has been shown the
  // question, and `expected` is what the ask must then report.
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::function<void(dovek_async::Runtime&, const Prompts&, CancelToken&, const std::string&)> end;
    End expected;
  };
  // The timed-out case does nothing and lets its 20 ms run out. The others have 300 s, so only
  // their own action can end them in time.
  const std::vector<Case> cases = {
      {"timed out", 20ms, [](auto&, const Prompts&, CancelToken&, const std::string&) {}, End::TimedOut},
      {"cancelled", 300s, [](auto&, const Prompts&, CancelToken& c, const std::string&) { c.cancel(); },
       End::Cancelled},
      {"answered", 300s,
       [](dovek_async::Runtime& rt, const Prompts& p, CancelToken&, const std::string& id) {
         EXPECT_TRUE(settle(rt, p.respond(id, ApprovalDecision::Approve, 1)));
       },
       End::Answered},
      {"all refused", 300s,
       [](dovek_async::Runtime& rt, const Prompts& p, CancelToken&, const std::string&) {
         // A refusal of every question counts as an answer, hence Answered and not Cancelled or
         // Closed.
         settle(rt, p.answer_all(ApprovalDecision::Deny));
       },
       End::Answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs two loops: loop 0 owns the questions and loop 1 runs the ask, so the result has to
    // cross from one to the other.
    dovek_async::Runtime rt(2, 1);
    const auto owner = rt.loop(0);
    Subscribers subs(owner);
    TestClient client(rt.executor());
    v1::ThreadStarted started;
    on_session_loop(rt, owner, [&] { subs.add(1, client.outbound(), Watcher{.name = "c"}, started); });
    client.take();
    Prompts p(subs, resolved, prompts::Audience::All, owner);
    auto ask = [](const std::string& id) {
      v1::Notification n;
      n.set_approval_requested().approval_id = id;
      return n;
    };
    // The ask gets a copy of this token, and cancelling the one kept here still reaches it.
    CancelToken cancel;
    auto task = dovek_async::spawn(rt.loop(1).executor(), p.ask(ask, prompts::Audience::All, c.timeout, cancel));
    auto asked = dovek_app_server::server_testing::take_frames(client, 1);
    ASSERT_EQ(asked.size(), 1u);
    c.end(rt, p, cancel, asked[0].notification()->approval_requested()->approval_id);
    // The order matters: the client is read only after the ask has given its result, and without
    // waiting for frames. A notification sent later than the result would be missing here, and a
    // second one would make the list too long.
    EXPECT_EQ(task.wait().end, c.expected);
    EXPECT_EQ(client.take_kinds(), std::vector<std::string>{"ApprovalResolved"});
    EXPECT_FALSE(dovek_app_server::server_testing::is_pending(rt, p));
  }
}

}  // namespace

}  // namespace dovek_app_server
