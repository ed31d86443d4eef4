#include "dovek-app-server/prompts.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "execution-contracts/outcome.h"
#include "rpc/frame.h"
#include "testing/wait_until.h"

namespace {

namespace v1 = dovek_protocol::v1;
namespace prompts = dovek_app_server::prompts;
using dovek_app_server::server_testing::settle;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Subscribers;
using dovek_app_server::subscribers::Watcher;
using dovek_execution_contracts::outcome::ApprovalDecision;
using End = prompts::Asked<ApprovalDecision>::End;
using namespace std::chrono_literals;

v1::Notification resolved(const std::string& id) {
  v1::Notification n;
  n.set_approval_resolved().approval_id = id;
  return n;
}

TEST(PromptsTest, ANativeQuestionTooLargeToFrameIsNeverRegistered) {
  dovek_async::Runtime rt(1, 1);
  Subscribers subs;
  TestClient native(rt.executor());
  v1::ThreadStarted started;
  subs.add(1, native.outbound(), Watcher{.name = "n", .native = true}, started);
  native.take();
  prompts::Prompts<ApprovalDecision> p(subs, resolved, prompts::Audience::All, rt.loop());
  auto huge = [](const std::string& id) {
    v1::Notification n;
    auto& asked = n.set_approval_requested();
    asked.approval_id = id;
    asked.request.emplace().set_external_command().command = std::string(dovek_rpc::MAX_FRAME_LEN, 'x');
    return n;
  };
  auto asked = dovek_async::spawn(rt.executor(), p.ask(huge, prompts::Audience::Native, 300s, {})).wait();
  EXPECT_EQ(asked.end, End::NotDelivered);
  EXPECT_TRUE(native.take().empty());  // no resolved notification either
  EXPECT_FALSE(dovek_app_server::server_testing::is_pending(rt, p));
  EXPECT_FALSE(subs.is_empty());  // the client was never sent the frame, so it stays
}

TEST(PromptsTest, ALocalQuestionWaitsForTheLocalClientWithNobodyAttached) {
  dovek_async::Runtime rt(1, 1);
  Subscribers subs;
  prompts::Prompts<ApprovalDecision> p(subs, resolved, prompts::Audience::All, rt.loop());
  auto ask = [](const std::string& id) {
    v1::Notification n;
    n.set_approval_requested().approval_id = id;
    return n;
  };
  auto task = dovek_async::spawn(rt.executor(), p.ask(ask, prompts::Audience::LocalInteractive, 300s, {}));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return dovek_app_server::server_testing::is_pending(rt, p); }));
  TestClient local(rt.executor());
  v1::ThreadStarted started;
  subs.add(3, local.outbound(), Watcher{.name = "l", .local_interactive = true}, started);
  local.take();
  dovek_app_server::server_testing::replay(rt, p, 3);
  auto shown = dovek_app_server::server_testing::take_frames(local, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(
      settle(rt, p.respond(shown[0].notification()->approval_requested()->approval_id, ApprovalDecision::Approve, 3)));
  auto asked = task.wait();
  EXPECT_EQ(asked.end, End::Answered);
  EXPECT_EQ(asked.answer, ApprovalDecision::Approve);
}

}  // namespace
