/*
 * Runs approval prompters against in-memory client connections and checks two things together: the
 * decision that comes back to the asker and the notification frames the clients see. The fixture
 * keeps one session loop, which holds the subscribers and the waiting approvals. A test attaches
 * clients, spawns an ask, reads the request frame to learn the approval's id, and answers with
 * that id. Reading that frame first also proves the question is open before the test cancels,
 * answers or aborts it. The closing test needs no runtime and checks how a request is turned into
 * its protocol form.
 */
#include "dovek-app-server/client_approval.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/prompts_testing.h"
#include "testing/wait_until.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
namespace approval = dovek_app_server::approval;
using approval::ApprovalDecision;
using approval::ApprovalRequest;
using approval::RemoteApprovalPrompter;
using dovek_app_server::server_testing::is_pending;
using dovek_app_server::server_testing::kinds_of;
using dovek_app_server::server_testing::on_session_loop;
using dovek_app_server::server_testing::replay;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::take_frames;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Subscribers;
using dovek_app_server::subscribers::Watcher;
using dovek_execution_contracts::cancel::CancelToken;
using namespace std::chrono_literals;

// Stands in wherever the audience should not matter, since any attached client may decide a
// snapshot in either mode.
ApprovalRequest snapshot() { return {ApprovalRequest::SourceSnapshot{"upload", "3 files"}}; }
ApprovalRequest service() { return {ApprovalRequest::ServiceConnection{"connect", "svc", "Service", "why", {}}}; }
// Its audience follows the prompter's mode, so the same request is denied under one prompter and
// shown to the same client under another.
ApprovalRequest control() { return {ApprovalRequest::ComputerControl{"computer", "screen"}}; }
ApprovalRequest command() { return {ApprovalRequest::ExternalCommand{"ls", "/w"}}; }

// Accepts the two approval frames and nothing else: any other frame would be dereferenced through
// a null pointer. The result refers into the frame, so copy it if the frame may go first.
const std::string& id_of(const v1::ServerFrame& f) {
  if (const auto* r = f.notification()->approval_resolved()) return r->approval_id;
  return f.notification()->approval_requested()->approval_id;
}

class ApprovalTest : public ::testing::Test {
 protected:
  // Subscribers belong to the session's loop, so the registration runs there and not on the test's
  // thread.
  void attach(TestClient& client, uint64_t id, bool local, bool native = false) {
    v1::ThreadStarted started;
    started.thread.emplace().thread_id = "thread-1";
    on_session_loop(rt, owner, [&] {
      subs.add(id, client.outbound(), Watcher{.name = "c", .local_interactive = local, .native = native}, started);
    });
    // Drops whatever attaching has sent, so that later frame counts cover approval traffic alone.
    client.take();
  }
  // Starts the ask in the background, so the test can act as the client meanwhile. The prompter is
  // taken by reference and must outlive the task.
  dovek_async::TaskHandle<ApprovalDecision> approve(const approval::ApprovalPrompter& p, ApprovalRequest r,
                                                    CancelToken cancel = {}) {
    return dovek_async::spawn(rt.executor(), p.approve(std::move(r), std::move(cancel)));
  }

  // Declared first and so destroyed last: the loop handle and the subscribers below are built from
  // it.
  dovek_async::Runtime rt{2, 1};
  // The session's loop, where its subscribers and its questions are.
  const dovek_async::Loop owner = rt.loop(0);
  Subscribers subs{owner};
};

TEST_F(ApprovalTest, AnUnansweredApprovalIsDeniedAtItsTimeout) {
  TestClient client(rt.executor());
  attach(client, 1, /*local=*/true);
  // A short limit, because here the test really waits for the time to run out.
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, 50ms, owner);
  EXPECT_EQ(approve(*prompter, snapshot()).wait(), ApprovalDecision::Deny);
  auto got = take_frames(client, 2);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"ApprovalRequested", "ApprovalResolved"}));
  // Both frames must carry one id, or a client could not tell which question to close.
  EXPECT_EQ(id_of(got[0]), id_of(got[1]));
  EXPECT_EQ(id_of(got[0]).size(), 36u);
  const auto* request = got[0].notification()->approval_requested()->request->source_snapshot();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->summary, "3 files");
  EXPECT_FALSE(is_pending(rt, *prompter));
}

TEST_F(ApprovalTest, CancellingTheCallDeniesAtOnce) {
  TestClient client(rt.executor());
  attach(client, 1, /*local=*/true);
  // With the full 300 seconds allowed, a prompt denial can come from the cancellation and not from
  // the timeout.
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  CancelToken cancel;
  auto task = approve(*prompter, snapshot(), cancel);
  // Waits for the request to be out, so the cancel hits an open question and not an ask that has
  // yet to start.
  ASSERT_EQ(kinds_of(take_frames(client, 1)), std::vector<std::string>{"ApprovalRequested"});
  EXPECT_TRUE(is_pending(rt, *prompter));
  cancel.cancel();
  EXPECT_EQ(task.wait(), ApprovalDecision::Deny);
  EXPECT_EQ(kinds_of(take_frames(client, 1)), std::vector<std::string>{"ApprovalResolved"});
}

TEST_F(ApprovalTest, WithoutAFittingClientTheApprovalIsDenied) {
  // Nobody attached: it waits for one, then its time runs out.
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, 50ms, owner);
  EXPECT_EQ(approve(*prompter, control()).wait(), ApprovalDecision::Deny);
  EXPECT_FALSE(is_pending(rt, *prompter));

  // A client that is not the local interactive one: denied at once, and told it is resolved.
  TestClient remote(rt.executor());
  attach(remote, 1, /*local=*/false);
  // The long limit shows that these denials come at once: a wait for a fitting client would hold
  // the test for 300 seconds.
  auto patient = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  // Each kind needs something this client lacks: the service connection and the control request a
  // local interactive client, the command a native one.
  for (auto r : {service(), control(), command()}) {
    EXPECT_EQ(approve(*patient, r).wait(), ApprovalDecision::Deny);
    // The first frame is already the resolution: the client never sees a request it could not have
    // decided.
    EXPECT_EQ(kinds_of(take_frames(remote, 1)), std::vector<std::string>{"ApprovalResolved"});
  }
  // In all-subscribers mode the desktop approval goes to that client and waits for it.
  auto all = RemoteApprovalPrompter::for_all_subscribers(subs, approval::kApprovalTimeout, owner);
  auto task = approve(*all, control());
  auto asked = take_frames(remote, 1);
  ASSERT_EQ(kinds_of(asked), std::vector<std::string>{"ApprovalRequested"});
  EXPECT_TRUE(settle(rt, all->respond(id_of(asked[0]), ApprovalDecision::Approve, 1)));
  EXPECT_EQ(task.wait(), ApprovalDecision::Approve);
}

TEST_F(ApprovalTest, OnlyAnAdmittedClientDecides) {
  TestClient remote(rt.executor()), local(rt.executor());
  attach(remote, 1, /*local=*/false);
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  // A snapshot reaches any client, which may decide it.
  auto task = approve(*prompter, snapshot());
  auto asked = take_frames(remote, 1);
  ASSERT_EQ(asked.size(), 1u);
  const auto id = id_of(asked[0]);
  // A refused answer leaves the question open, which the accepted one on the next line relies on.
  EXPECT_FALSE(settle(rt, prompter->respond(id, ApprovalDecision::Approve, 7)));  // not attached
  EXPECT_TRUE(settle(rt, prompter->respond(id, ApprovalDecision::Approve, 1)));
  // The first accepted answer stands: this late denial reports false and the asker still receives
  // Approve.
  EXPECT_FALSE(settle(rt, prompter->respond(id, ApprovalDecision::Deny, 1)));  // once only
  EXPECT_EQ(task.wait(), ApprovalDecision::Approve);
  EXPECT_EQ(kinds_of(take_frames(remote, 1)), std::vector<std::string>{"ApprovalResolved"});

  // A plugin install waiting with nobody attached: the replaced remote client may not decide it,
  // the local interactive client that attaches is shown it and may.
  on_session_loop(rt, owner, [&] { subs.remove(1); });
  ApprovalRequest install{ApprovalRequest::PluginInstall{"install", {}}};
  auto waiting = approve(*prompter, install);
  // The question must be waiting before the client attaches; otherwise it could be sent as a fresh
  // request and the replay would go untested.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return is_pending(rt, *prompter); }));
  attach(local, 2, /*local=*/true);
  // The fixture's attach only adds the subscriber, so showing it the open questions is a separate
  // step.
  replay(rt, *prompter, 2);
  auto shown = take_frames(local, 1);
  ASSERT_EQ(kinds_of(shown), std::vector<std::string>{"ApprovalRequested"});
  EXPECT_FALSE(settle(rt, prompter->respond(id_of(shown[0]), ApprovalDecision::Approve, 1)));
  EXPECT_TRUE(settle(rt, prompter->respond(id_of(shown[0]), ApprovalDecision::Approve, 2)));
  EXPECT_EQ(waiting.wait(), ApprovalDecision::Approve);
}

TEST_F(ApprovalTest, ShutdownDeniesEveryWaitingApproval) {
  TestClient client(rt.executor());
  attach(client, 1, /*local=*/true);
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  std::vector<dovek_async::TaskHandle<ApprovalDecision>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(approve(*prompter, snapshot()));
  // Three request frames mean three open questions. Denying earlier could miss an ask that had not
  // registered yet.
  ASSERT_EQ(take_frames(client, 3).size(), 3u);
  settle(rt, prompter->deny_all());
  for (auto& t : tasks) EXPECT_EQ(t.wait(), ApprovalDecision::Deny);
  EXPECT_EQ(kinds_of(take_frames(client, 3)),
            (std::vector<std::string>{"ApprovalResolved", "ApprovalResolved", "ApprovalResolved"}));
  EXPECT_TRUE(client.take().empty());  // one each, no second from the ended asks
}

TEST_F(ApprovalTest, DroppingTheWaitEndsTheQuestionOnce) {
  TestClient client(rt.executor());
  attach(client, 1, /*local=*/true);
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  auto task = approve(*prompter, snapshot());
  ASSERT_EQ(take_frames(client, 1).size(), 1u);
  // Aborting ends the asking task without a decision, hence the throw below. The question must
  // still be closed for the client and leave nothing pending.
  task.abort();
  EXPECT_ANY_THROW(task.wait());
  EXPECT_EQ(kinds_of(take_frames(client, 1)), std::vector<std::string>{"ApprovalResolved"});
  EXPECT_FALSE(is_pending(rt, *prompter));
}

TEST_F(ApprovalTest, WhoCanBeAskedFollowsTheViewer) {
  auto prompter = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  EXPECT_FALSE(prompter->asks_a_person());
  dovek_async::spawn(rt.executor(), prompter->wait_until_unavailable()).wait();  // nobody: at once
  TestClient a(rt.executor()), b(rt.executor());
  attach(a, 1, /*local=*/true);
  EXPECT_TRUE(prompter->asks_a_person());
  // Taken while the first client is the viewer, to compare once a second one has attached.
  const auto revision = prompter->consent_revision();
  auto waiting = dovek_async::spawn(rt.executor(), prompter->wait_until_unavailable());
  // The waiter ends although a person can still be asked: it follows the viewer present when the
  // wait began, and the changed revision says that viewer was replaced.
  attach(b, 2, /*local=*/true);  // the local client again, from another connection
  waiting.wait();
  EXPECT_TRUE(prompter->asks_a_person());
  EXPECT_NE(prompter->consent_revision(), revision);
}

TEST_F(ApprovalTest, OutsideInteractiveTurnsNobodyIsAsked) {
  TestClient client(rt.executor());
  attach(client, 1, /*local=*/true);
  auto inner = RemoteApprovalPrompter::with_timeout(subs, approval::kApprovalTimeout, owner);
  // The wrapper shares this flag, so storing to it later switches the same prompter over without
  // building a new one.
  auto interactive = std::make_shared<std::atomic<bool>>(false);
  approval::InteractiveTurns turns(inner, interactive);
  EXPECT_FALSE(turns.asks_a_person());
  EXPECT_EQ(approve(turns, snapshot()).wait(), ApprovalDecision::Deny);
  EXPECT_TRUE(client.take().empty());
  // Returns without a wait although a local client is attached, because the turns are not
  // interactive.
  dovek_async::spawn(rt.executor(), turns.wait_until_unavailable()).wait();

  interactive->store(true);
  EXPECT_TRUE(turns.asks_a_person());
  auto task = approve(turns, snapshot());
  auto asked = take_frames(client, 1);
  ASSERT_EQ(asked.size(), 1u);
  // The answer goes to the inner prompter: the wrapper adds a gate in front of asking and has no
  // way to respond of its own.
  EXPECT_TRUE(settle(rt, inner->respond(id_of(asked[0]), ApprovalDecision::Approve, 1)));
  EXPECT_EQ(task.wait(), ApprovalDecision::Approve);
}

// Converts one request of several kinds and checks the fields that a mix-up in the mapping would
// lose or swap.
TEST(ApprovalRequestTest, EveryKindKeepsItsFields) {
  dovek_tools::plugin_management::PluginInstallPreview preview{"org", "plug", "rev", "Name", "1.0", {"a", "b"}, "why"};
  auto install = approval::approval_request({ApprovalRequest::PluginInstall{"install", preview}});
  ASSERT_NE(install.plugin_install(), nullptr);
  EXPECT_EQ(install.plugin_install()->capabilities, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(install.plugin_install()->reason, "why");
  auto svc = approval::approval_request(service());
  // The helper gives no sign-in address, and the protocol field has to stay absent.
  EXPECT_FALSE(svc.service_connection()->sign_in_url.has_value());
  auto tool = approval::approval_request({ApprovalRequest::ExternalTool{"edit", "/w", "{}"}});
  EXPECT_EQ(tool.external_tool()->cwd, "/w");
  EXPECT_EQ(tool.external_tool()->input_json, "{}");
  auto capture = approval::approval_request({ApprovalRequest::ComputerCapture{"computer", "window"}});
  EXPECT_EQ(capture.computer_capture()->target, "window");
  // Compares the number of the chosen kind, which shows that the right alternative was set and not
  // merely some alternative.
  EXPECT_EQ(approval::approval_request(control()).kind.number(), v1::ApprovalRequest::kComputerControl);
  auto origin = approval::approval_request({ApprovalRequest::BrowserOrigin{"browser", "srv", "https://a", ""}});
  EXPECT_FALSE(origin.browser_origin()->reason.has_value());
}

}  // namespace

}  // namespace dovek_app_server
