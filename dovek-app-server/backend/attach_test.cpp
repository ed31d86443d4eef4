/*
 * Attaches fake clients to a fake session and reads the frames they receive. The cases follow the
 * life of a viewer: catching up on a turn already running, losing the session to a second viewer,
 * and being shown prompts that were waiting before it came. Attaching runs on the session's loop
 * while the test thread waits, and taking a client's frames between steps separates what came
 * before from what comes after.
 */
#include "dovek-app-server/backend/attach.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/resume.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/user_input.h"

namespace dovek_app_server::backend {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::approval::ApprovalDecision;
using dovek_app_server::approval::ApprovalRequest;
using dovek_app_server::approval::RemoteApprovalPrompter;
using dovek_app_server::backend::attach_viewer;
using dovek_app_server::server_testing::FakeSession;
using dovek_app_server::server_testing::kinds_of;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::take_frames;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Watcher;
using dovek_app_server::user_input::RemoteUserInputPrompter;
using namespace std::chrono_literals;

// A session of the own engine as the tests drive it: its turn sink, its prompters, one hub.
class ViewersTest : public ::testing::Test {
 protected:
  // The hub has to know the session before a test can look it up by its saved ID.
  ViewersTest() { hub->install(session); }
  // On the session's loop, as a subscribing call attaches.
  std::string attach(TestClient& client, uint64_t id, std::string name) {
    // attach_viewer writes the new viewer token into this object, and the last line reads it back.
    // The lambda holds it by reference, so the call must have finished before this function
    // returns.
    auto started = session->thread_started();
    settle(rt, loop.call([&] {
      attach_viewer(session->subscribers(), id, client.outbound(),
                    Watcher{.name = std::move(name), .answers_user_input = true}, started, *approvals, *questions);
    }));
    return *started.thread->viewer_token;
  }

  // The order of the members matters: the loop is made from the runtime, and both prompters are
  // built from the session's subscribers and the loop.
  dovek_async::Runtime rt{2, 1};
  dovek_app_server::backend::SessionLoop loop = dovek_app_server::backend::SessionLoop::next_of(&rt);
  std::shared_ptr<dovek_app_server::hub::SessionHub> hub =
      dovek_app_server::hub::SessionHub::with_idle_timeout(dovek_app_server::hub::kIdleTimeout);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>("thread-7", "saved-7", "acct");
  std::shared_ptr<RemoteApprovalPrompter> approvals = RemoteApprovalPrompter::with_timeout(
      session->subscribers(), dovek_app_server::approval::kApprovalTimeout, loop.loop());
  std::shared_ptr<RemoteUserInputPrompter> questions =
      RemoteUserInputPrompter::create(session->subscribers(), loop.loop());
};

TEST_F(ViewersTest, ALateViewerGetsTheRunningTurnReplayed) {
  TestClient first(rt.executor());
  attach(first, 1, "Terminal");
  session->start_turn("turn-1", "Rename the module");
  // Fifty separate pieces that the late viewer must get as one event of fifty letters, because
  // neighbouring text is joined for the replay.
  for (int i = 0; i < 50; ++i) session->text("turn-1", "x");
  // A tool call between two texts keeps them apart, so the replay has text, call, text in the
  // order they happened.
  session->tool_call("turn-1", "call-1");
  session->text("turn-1", "after the tool");

  // The first viewer's connection drops mid-turn; it comes back on a new one.
  first.hang_up();
  // Sent while nobody is attached. It still has to appear in the replay, joined to the text before
  // it as "after the tool and more".
  session->text("turn-1", " and more");
  EXPECT_TRUE(session->subscribers().is_empty());
  TestClient again(rt.executor());
  attach(again, 2, "Terminal");
  // Sent after the attachment, so it arrives as an event of its own and is not joined to the
  // replayed text.
  session->text("turn-1", " live");
  session->complete_turn("turn-1");
  auto got = again.take();
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"ThreadStarted", "TurnStarted", "TurnEvent", "TurnEvent",
                                                     "TurnEvent", "TurnEvent", "TurnCompleted"}));
  EXPECT_EQ(got[2].notification()->turn_event_notification()->event->assistant_text()->text, std::string(50, 'x'));
  EXPECT_EQ(got[3].notification()->turn_event_notification()->event->tool_call_start()->call_id, "call-1");
  EXPECT_EQ(got[4].notification()->turn_event_notification()->event->assistant_text()->text, "after the tool and more");
  EXPECT_EQ(got[5].notification()->turn_event_notification()->event->assistant_text()->text, " live");
  EXPECT_EQ(session->subscribers().activity().title, "Rename the module");
}

// One viewer at a time: B takes the session from A, A is told who holds it now, and A's token
// no longer lets it back in.
TEST_F(ViewersTest, ASecondViewerTakesTheSession) {
  TestClient a(rt.executor()), b(rt.executor());
  const auto token_a = attach(a, 1, "Terminal");
  // Empties A's frames, so that what is taken after B attaches is only what the takeover caused.
  a.take();
  attach(b, 2, "Velmora Desktop");
  auto told = a.take();
  ASSERT_EQ(told.size(), 1u);
  const auto* detached = told[0].notification()->thread_detached();
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(detached->thread_id, "thread-7");
  EXPECT_EQ(detached->viewer, "Velmora Desktop");
  EXPECT_FALSE(session->subscribers().contains(1));
  EXPECT_TRUE(session->subscribers().contains(2));

  v1::ThreadResumeRequest resume;
  resume.viewer_token = token_a;
  auto refused = dovek_app_server::api::resume::check(resume, {v1::Backend::Unspecified, "/w", session->subscribers()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error().message, "Session opened in another viewer");
  // The same request with the token of the current viewer, B, is accepted, so the token alone made
  // the difference.
  resume.viewer_token = session->subscribers().viewer_token();
  EXPECT_TRUE(dovek_app_server::api::resume::check(resume, {v1::Backend::Unspecified, "/w", session->subscribers()}));

  // Both connections resolve the saved session to the one loaded entry.
  EXPECT_EQ(hub->find_loaded("saved-7", "acct"), session);
  // Two attachments went to one session, so the hub must still list a single entry.
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
}

TEST_F(ViewersTest, ANewViewerIsShownTheWaitingQuestionsAlone) {
  TestClient a(rt.executor()), b(rt.executor());
  attach(a, 1, "Terminal");
  a.take();
  // Spawned and not waited for, because the approval ends only when somebody answers it, near the
  // end of the test.
  auto approval =
      dovek_async::spawn(rt.executor(), approvals->approve({ApprovalRequest::SourceSnapshot{"upload", "2 files"}}, {}));
  dovek_execution_contracts::request_user_input::RequestUserInputArgs args;
  args.questions.push_back({"q", "H", "Which?", false, {{"A", "a"}, {"B", "b"}}});
  auto question = dovek_async::spawn(rt.executor(), questions->request_user_input(args, {}));
  // Both prompts must be out before B attaches, or B could get them live instead of through the
  // replay. Only their number is checked, since the two tasks run independently and may arrive in
  // either order.
  ASSERT_EQ(take_frames(a, 2).size(), 2u);

  attach(b, 2, "Desktop");
  auto shown = b.take();
  // For B the order is fixed, whichever prompt was asked first: attach_viewer replays approvals
  // and then questions.
  EXPECT_EQ(kinds_of(shown), (std::vector<std::string>{"ThreadStarted", "ApprovalRequested", "UserInputRequested"}));
  EXPECT_EQ(kinds_of(a.take()), std::vector<std::string>{"ThreadDetached"});  // nothing re-sent to A
  // The comparison of kinds above does not end the test on failure, so the size is asserted before
  // shown[1] is read.
  ASSERT_EQ(shown.size(), 3u);
  // The answer comes from client 2, the new viewer, although the approval was asked while client 1
  // held the session.
  EXPECT_TRUE(settle(rt, approvals->respond(shown[1].notification()->approval_requested()->approval_id,
                                            ApprovalDecision::Approve, 2)));
  EXPECT_EQ(approval.wait(), ApprovalDecision::Approve);
  // Declining ends the waiting question with an empty result, which lets its task finish.
  settle(rt, questions->decline_all());
  EXPECT_FALSE(question.wait());
}

}  // namespace

}  // namespace dovek_app_server::backend
