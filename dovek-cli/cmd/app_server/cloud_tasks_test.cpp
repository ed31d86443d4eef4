// Cloud tasks of a session on a real `velmora app-server`, over stdio and on the daemon, with a
// fake gateway and a fake managed-agents service: the model starts a cloud_task, the viewers
// follow it, and its result starts the session's next turn.

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/json_value.h"
#include "testing/fake_agents_service.h"
#include "testing/fake_gateway.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using dovek_testing::FakeAgentsService;

// A cloud_task on a repository the service clones: no local source, so no consent is asked. It
// is a deferred tool, reached through tool_call.
dovek_testing::GatewayReply starts_cloud_task(std::string id) {
  // The two fields of a repo surface in different places: "acme/x" reaches the service as the
  // repo's url in the create request, and "x" is the name the viewers read in "cloud_task: running
  // x remotely".
  Object args{
      {"action", "start"}, {"request", "Fix the bug"}, {"repos", Array{Object{{"name", "x"}, {"spec", "acme/x"}}}}};
  // The outer call names tool_call, and the real tool and its arguments are nested one level down.
  // `id` is the call's id, so two calls in one test need different ones.
  return calls_tool(id, "tool_call", Value(Object{{"name", "cloud_task"}, {"arguments", std::move(args)}}));
}

// Holds the fakes and the signed-in home that both tests run on. A test's servers and daemons are
// locals of its body, so they are gone before the fakes they talk to.
class CloudTasksTest : public ::testing::Test {
 protected:
  CloudTasksTest() {
    daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"A title"})"));
    // Opening the stream truncates the file, so these three keys are all the config holds. The
    // temporary stream closes at the end of the statement, which puts the text on disk before a
    // test starts its server.
    std::ofstream(home.state_root() / "config.toml")
        << "[development]\napi_url = \"" << gateway.base_url() << "\"\nauth_issuer = \"" << issuer.base_url()
        << "\"\nmanaged_agents_url = \"" << service.base_url() << "\"\n";
  }
  // Copies of the body of each chat request so far, whatever asked for it: a turn, a title or a
  // side conversation.
  std::vector<std::string> chat_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests_to("/v1/chat/completions")) out.push_back(r.body);
    return out;
  }
  // True once some chat request has carried `text`. A hit does not say which request it was, so
  // the tests look for phrases that only the expected step would send.
  bool any_body_has(const std::string& text) const {
    for (const auto& b : chat_bodies())
      if (b.find(text) != std::string::npos) return true;
    return false;
  }

  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
  FakeAgentsService service;
};

// The three chat replies serve two turns: the tool call and "It runs in the cloud." belong to the
// user's turn, and "The fix is in." answers the turn the server starts by itself with the task's
// result.
TEST_F(CloudTasksTest, ATurnStartsACloudTaskAndItsResultStartsTheNextTurn) {
  // The stream is not held open: after the message the remote session goes idle, so the task can
  // end and hand back its result.
  service.set_stream({FakeAgentsService::message("Fixed it."), FakeAgentsService::idle("end_turn")});
  service.set_run_record(R"({"status":"succeeded","sandbox_id":"sbx-1","source_results":[]})");
  gateway.push_chat(starts_cloud_task("call-1"));
  gateway.push_chat(answer("It runs in the cloud."));
  gateway.push_chat(answer("The fix is in."));

  daemon_testing::FrameServer server(home);
  ASSERT_TRUE(server.initialize()) << server.log();
  auto started = server.start_thread(home.home());
  ASSERT_TRUE(started) << server.log();
  const std::string thread = started->thread_id;
  ASSERT_TRUE(server.start_turn(3, thread, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c60", "fix it in the cloud"));

  // The status is matched whole, so another state of the same task does not satisfy the wait.
  auto running = server.notification([](const v1::Notification& n) {
    return n.cloud_task_changed() && n.cloud_task_changed()->status == "cloud_task: running x remotely";
  });
  ASSERT_TRUE(running) << server.log();
  EXPECT_EQ(running->cloud_task_changed()->thread_id, thread);
  EXPECT_EQ(running->cloud_task_changed()->task_id, "cloud_task-1");
  EXPECT_EQ(running->cloud_task_changed()->kind, v1::CloudTaskKind::CloudTask);
  // The result's turn, started by the server.
  auto result_turn = server.notification(
      [](const v1::Notification& n) { return n.turn_started() && n.turn_started()->cloud_task_result(); });
  ASSERT_TRUE(result_turn) << server.log();
  // The user's own turn completes too. Waiting for this turn's id keeps that completion from being
  // taken for the end of the result's turn.
  const std::string turn = result_turn->turn_started()->turn_id;
  ASSERT_TRUE(server.notification([&](const v1::Notification& n) {
    return n.turn_completed() && n.turn_completed()->turn_id == turn;
  })) << server.log();

  EXPECT_TRUE(any_body_has("cloud_task started; results will return here when ready (task: cloud_task-1)"));
  // The first text is the tool's immediate answer to the model. The task id and "Fixed it." show
  // that the result came back to the model as well.
  EXPECT_TRUE(any_body_has("task_id: cloud_task-1")) << server.log();
  EXPECT_TRUE(any_body_has("Fixed it.")) << server.log();
  auto create = service.body_of("POST", "/v1/runs");
  ASSERT_TRUE(create);
  // The model gave no url and no builtin: the tool turned the repo's spec into a url and added the
  // builtin's name, while the request text passed through unchanged.
  EXPECT_NE(create->find(R"("builtin":"cloud-task","repos":[{"url":"acme/x"}],"request":"Fix the bug")"),
            std::string::npos)
      << *create;
  // Archiving the remote session is the last call the service gets, and it has been made by the
  // time the result's turn completes.
  EXPECT_EQ(service.calls().back(), "POST /v1/sessions/sess-1/archive");
}

TEST_F(CloudTasksTest, OnTheDaemonALateViewerSeesTheRunningTaskAndAClearWaitsForIt) {
  // The held stream never reports an end, so the task is still running at every later step of the
  // test.
  service.set_stream({FakeAgentsService::running()}, /*hold=*/true);
  gateway.push_chat(starts_cloud_task("call-1"));
  gateway.push_chat(answer("It runs in the cloud."));
  // The side conversation's model tries the same.
  gateway.push_chat(starts_cloud_task("call-2"));
  gateway.push_chat(answer("Not here."));

  daemon_testing::FrameDaemon daemon(home);
  daemon_testing::FrameServer a = daemon.connect();
  ASSERT_TRUE(a.initialize()) << daemon.log();
  auto started = a.start_thread(home.home());
  ASSERT_TRUE(started) << daemon.log();
  const std::string thread = started->thread_id;
  ASSERT_TRUE(a.start_turn(3, thread, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c61", "fix it in the cloud"));
  ASSERT_TRUE(a.notification([](const v1::Notification& n) {
    return n.cloud_task_changed() && n.cloud_task_changed()->status == "cloud_task: working remotely";
  })) << daemon.log();
  // With the turn over, only the task is left at work, so the refusal of the clear further down
  // can't be put down to a running turn.
  ASSERT_TRUE(a.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; })) << daemon.log();

  // This viewer connects after the task's status went out to the first one, so what it learns of
  // the task comes from joining the session.
  daemon_testing::FrameServer b = daemon.connect();
  ASSERT_TRUE(b.initialize());
  v1::Request view;
  view.id = 2;
  view.set_thread_resume_request().session_id = started->session_id;
  auto viewed = b.call(std::move(view));
  ASSERT_TRUE(viewed && viewed->thread_info()) << daemon.log();
  auto told = b.notification([](const v1::Notification& n) { return n.cloud_task_changed() != nullptr; });
  ASSERT_TRUE(told) << daemon.log();
  EXPECT_EQ(told->cloud_task_changed()->task_id, "cloud_task-1");
  // The status is optional. An absent one becomes empty text and fails the check instead of being
  // dereferenced.
  EXPECT_TRUE(told->cloud_task_changed()->status.value_or("").starts_with("cloud_task: working"));

  // The viewer that joined last has the session now; its clear waits for the task.
  v1::Request clear;
  clear.id = 10;
  clear.set_thread_clear_request().thread_id = thread;
  auto refused = b.call(std::move(clear));
  ASSERT_TRUE(refused && refused->error()) << daemon.log();
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused->error()->message, "Clear the session once its cloud task ends");

  // A side conversation has no launcher of its own (its turn goes through a third viewer).
  v1::Request side;
  side.id = 11;
  side.set_thread_side_open_request().thread_id = thread;
  auto opened = b.call(std::move(side));
  ASSERT_TRUE(opened && opened->thread_info()) << daemon.log();
  const std::string side_thread = opened->thread_info()->thread_id;
  daemon_testing::FrameServer c = daemon.connect();
  ASSERT_TRUE(c.initialize());
  v1::Request view_side;
  view_side.id = 12;
  // The side conversation is resumed by its thread id, given in the place of a session id.
  view_side.set_thread_resume_request().session_id = side_thread;
  auto viewing = c.call(std::move(view_side));
  ASSERT_TRUE(viewing && viewing->thread_info()) << daemon.log();
  auto side_turn = c.start_turn(13, side_thread, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c62", "and here?");
  ASSERT_TRUE(side_turn && side_turn->turn_start_response())
      << (side_turn && side_turn->error() ? side_turn->error()->message : "") << daemon.log();
  // A failed turn also ends the wait, so the assertion below fails at once with the daemon's log
  // instead of running into the time limit.
  auto side_end = c.notification([&](const v1::Notification& n) {
    return (n.turn_completed() && n.turn_completed()->thread_id == side_thread) || n.turn_failed();
  });
  ASSERT_TRUE(side_end && side_end->turn_completed()) << daemon.log();
  EXPECT_TRUE(any_body_has("cloud_task requires an interactive session")) << daemon.log();
  // The model called the tool twice, once in each conversation. One create means that the side
  // conversation's call was refused before it reached the service.
  size_t creates = 0;
  for (const auto& call : service.calls()) creates += call == "POST /v1/runs";
  EXPECT_EQ(creates, 1u);
}

}  // namespace
}  // namespace velmora::cmd::app_server
