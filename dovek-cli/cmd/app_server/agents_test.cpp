// A session's child agents on the real daemon, over its socket: the viewer is shown the child's
// snapshots and the messages waiting for the session, a second viewer catches up, and the
// session's end ends the child. The child's requests carry its delegated task and are answered
// in an order of their own, apart from its parent's.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "formats/json_value.h"
#include "testing/fake_gateway.h"
#include "testing/frame_client.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using daemon_testing::FrameDaemon;
using daemon_testing::FrameServer;
using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

const v1::AgentSnapshot* changed(const v1::Notification& n, v1::AgentState state) {
  const auto* c = n.agent_changed();
  return c && c->agent && c->agent->state == state ? &*c->agent : nullptr;
}

// The viewer's next snapshot of the child `child` interrupted.
std::optional<v1::Notification> interrupted(FrameServer& viewer, const std::string& child) {
  return viewer.notification([&](const v1::Notification& n) {
    const auto* s = changed(n, v1::AgentState::Interrupted);
    return s && s->id == child;
  });
}
bool turn_completed(FrameServer& viewer) {
  return viewer.notification([](const v1::Notification& n) { return n.turn_completed() != nullptr; }).has_value();
}
// The daemon ends, and cleanly.
void stop(FrameDaemon& daemon) {
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(30)), 0) << daemon.log();
}

// A home signed in against the fake gateway, whose session's first turn spawns a child.
class SessionAgentsOnTheDaemon : public ::testing::Test {
 protected:
  SessionAgentsOnTheDaemon() {
    daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"A title"})"));
  }
  // The session's first turn spawns the child `task_name` with `message`, then says `reply`.
  void spawn_child(const char* message, const char* task_name, const char* reply) {
    gateway.push_chat(
        calls_tool("call-1", "spawn_agent", Value(Object{{"message", message}, {"task_name", task_name}})));
    gateway.push_chat(answer(reply));
  }
  // The child's call `call_id` waits for an answer from /root until its session ends it: a wait
  // that holds nothing of the fake gateway, which answers one request at a time.
  void child_waits_for_root(const char* call_id) {
    gateway.push_chat_for(
        "Delegated task:",
        calls_tool(call_id, "wait_agent", Value(Object{{"targets", Array{"/root"}}, {"timeout_ms", 60000}})));
  }
  // A thread in the home that `viewer`, initialized first, started, and whose first turn on `text`
  // (the input `input_id`, request 3) it began; none when any of these failed.
  std::optional<v1::ThreadInfo> start_session(FrameServer& viewer, const FrameDaemon& daemon, const char* input_id,
                                              const char* text) {
    if (!viewer.initialize()) {
      ADD_FAILURE() << "not initialized: " << daemon.log();
      return std::nullopt;
    }
    auto started = viewer.start_thread(home.home());
    if (!started) {
      ADD_FAILURE() << "no thread: " << daemon.log();
      return std::nullopt;
    }
    if (!viewer.start_turn(3, started->thread_id, input_id, text)) {
      ADD_FAILURE() << "no turn: " << daemon.log();
      return std::nullopt;
    }
    return started;
  }

  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
};

TEST_F(SessionAgentsOnTheDaemon, ViewersFollowAChildUntilTheSessionEndsIt) {
  spawn_child("look around", "scout", "The scout is out.");
  // The child tells /root how far it got, then waits.
  gateway.push_chat_for("Delegated task:",
                        calls_tool("c-1", "send_message", Value(Object{{"target", "/root"}, {"message", "halfway"}})));
  child_waits_for_root("c-2");

  FrameDaemon daemon(home);
  FrameServer viewer = daemon.connect();
  auto started = start_session(viewer, daemon, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "scout it");
  ASSERT_TRUE(started);
  const std::string thread = started->thread_id;

  // The child's snapshots as it starts and runs, and the count of its message for the session.
  auto starting = viewer.notification([](const v1::Notification& n) { return changed(n, v1::AgentState::Starting); });
  ASSERT_TRUE(starting) << daemon.log();
  EXPECT_EQ(starting->agent_changed()->thread_id, thread);
  EXPECT_EQ(starting->agent_changed()->agent->task_name, "scout");
  auto running = viewer.notification([](const v1::Notification& n) { return changed(n, v1::AgentState::Running); });
  ASSERT_TRUE(running) << daemon.log();
  const std::string child = running->agent_changed()->agent->id;
  EXPECT_TRUE(child.starts_with("agent_"));
  auto waiting = viewer.notification(
      [](const v1::Notification& n) { return n.agent_mailbox_changed() && n.agent_mailbox_changed()->pending == 1; });
  ASSERT_TRUE(waiting) << daemon.log();
  ASSERT_EQ(waiting->agent_mailbox_changed()->received.size(), 1u);
  EXPECT_EQ(waiting->agent_mailbox_changed()->received[0].from, "/root/" + child);
  EXPECT_EQ(waiting->agent_mailbox_changed()->received[0].text, "halfway");
  ASSERT_TRUE(turn_completed(viewer)) << daemon.log();

  // A second viewer of the session is brought up to date: the child, still running.
  {
    FrameServer second = daemon.connect();
    ASSERT_TRUE(second.initialize());
    v1::Request resume;
    resume.id = 2;
    resume.set_thread_resume_request().session_id = started->session_id;
    auto resumed = second.call(resume);
    ASSERT_TRUE(resumed && resumed->thread_info()) << daemon.log();
    auto caught = second.notification([&](const v1::Notification& n) {
      const auto* s = changed(n, v1::AgentState::Running);
      return s && s->id == child;
    });
    ASSERT_TRUE(caught) << daemon.log();
    EXPECT_EQ(caught->agent_changed()->agent->task_name, "scout");
  }

  // The agents stage lists the session as at work while its child runs.
  v1::Request live;
  live.id = 4;
  live.set_live_sessions_request();
  auto listed = viewer.call(live);
  ASSERT_TRUE(listed && listed->live_sessions_response()) << daemon.log();
  ASSERT_EQ(listed->live_sessions_response()->sessions.size(), 1u);
  const auto& work = listed->live_sessions_response()->sessions[0].work;
  EXPECT_NE(std::find(work.begin(), work.end(), v1::WorkKind::Agents), work.end());

  // The daemon's end ends the session, and the session's end stops the child, still at work: the
  // daemon waits for the children's coordinator and still ends, and cleanly.
  std::filesystem::path transcript;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "subagents"))
    if (e.path().extension() == ".jsonl") transcript = e.path();
  ASSERT_EQ(transcript.filename().string(), child + ".jsonl");
  EXPECT_EQ(transcript.parent_path().filename().string(), started->session_id);
  stop(daemon);
  std::string logs;
  for (const auto& e : std::filesystem::directory_iterator(home.state_root() / "logs"))
    if (e.is_regular_file()) logs += dovek_testing::read_file(e.path());
  EXPECT_EQ(logs.find("local agents did not stop cleanly"), std::string::npos) << logs;
  // The child never got past its wait: the call, if it began, failed.
  const std::string child_transcript = dovek_testing::read_file(transcript);
  std::istringstream lines(child_transcript);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.find(R"("call_id":"c-2")") != std::string::npos &&
                 line.find(R"("is_error":false)") != std::string::npos)
        << line;
}

// A child of a session that asks before changes asks too, through the session's viewer; the
// session's interrupt of a child is shown to the viewer as the child's interrupted snapshot.
TEST_F(SessionAgentsOnTheDaemon, AnAskingSessionsChildAsksAndAnInterruptedChildIsShownSo) {
  spawn_child("leave a mark", "marker", "The marker is out.");
  gateway.push_chat_for("Delegated task:", calls_tool("c-1", "shell", Value(Object{{"command", "touch marked"}})));
  child_waits_for_root("c-2");

  FrameDaemon daemon(home);
  FrameServer viewer = daemon.connect();
  ASSERT_TRUE(viewer.initialize_for_agents()) << daemon.log();
  auto started = viewer.start_thread(home.home());
  ASSERT_TRUE(started) << daemon.log();
  const std::string thread = started->thread_id;
  v1::Request ask;
  ask.id = 3;
  ask.set_thread_settings_update_request().thread_id = thread;
  ask.thread_settings_update_request()->permission_mode = v1::PermissionMode::Ask;
  auto asked = viewer.call(ask);
  ASSERT_TRUE(asked && asked->thread_settings()) << daemon.log();
  v1::Request turn;
  turn.id = 4;
  turn.set_turn_start_request() = v1::TurnStartRequest{
      .thread_id = thread, .input = v1::TurnInput{.id = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f", .text = "mark it"}};
  ASSERT_TRUE(viewer.call(turn)) << daemon.log();

  // The session's spawn and then the child's change wait for the viewer's answer.
  uint64_t id = 5;
  auto approve = [&](std::string_view tool) {
    auto approval = viewer.notification([](const v1::Notification& n) { return n.approval_requested() != nullptr; });
    ASSERT_TRUE(approval && approval->approval_requested()->request) << daemon.log();
    const auto* asked = approval->approval_requested()->request->external_tool();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->tool, tool);
    EXPECT_EQ(asked->cwd, home.home().string());
    v1::Request yes;
    yes.id = id++;
    auto& a = yes.set_approval_respond_request();
    a.approval_id = approval->approval_requested()->approval_id;
    a.decision = v1::ApprovalDecision::Approve;
    ASSERT_TRUE(viewer.call(yes)) << daemon.log();
  };
  approve("spawn_agent");
  approve("shell");
  ASSERT_TRUE(dovek_testing::wait_until([&] { return std::filesystem::exists(home.home() / "marked"); }))
      << daemon.log();
  auto running = viewer.notification([](const v1::Notification& n) { return changed(n, v1::AgentState::Running); });
  ASSERT_TRUE(running) << daemon.log();
  const std::string child = running->agent_changed()->agent->id;
  ASSERT_TRUE(turn_completed(viewer)) << daemon.log();

  // The session's next turn interrupts the child, in its wait.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return gateway.requests_with("Delegated task:").size() >= 2; }));
  gateway.push_chat(calls_tool("call-2", "interrupt_agent", Value(Object{{"target", child}})));
  gateway.push_chat(answer("Stopped it."));
  turn.id = id++;
  turn.turn_start_request()->input = v1::TurnInput{.id = "4d3c2b1a-0f9e-4e7d-8c6b-5f4e3d2c1b0a", .text = "stop it"};
  ASSERT_TRUE(viewer.call(turn)) << daemon.log();
  approve("interrupt_agent");
  auto stopped = interrupted(viewer, child);
  ASSERT_TRUE(stopped) << daemon.log();
  EXPECT_EQ(stopped->agent_changed()->thread_id, thread);
  EXPECT_EQ(stopped->agent_changed()->agent->task_name, "marker");
  ASSERT_TRUE(turn_completed(viewer)) << daemon.log();
  stop(daemon);
}

// A turn that finds the account signed out ends the session's children, shown to the viewer as
// interrupted.
TEST_F(SessionAgentsOnTheDaemon, ATurnAfterASignOutEndsTheChildren) {
  spawn_child("stand by", "sentry", "The sentry is out.");
  child_waits_for_root("c-1");

  FrameDaemon daemon(home);
  FrameServer viewer = daemon.connect();
  auto started = start_session(viewer, daemon, "5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c1b", "post a sentry");
  ASSERT_TRUE(started);
  const std::string thread = started->thread_id;
  auto running = viewer.notification([](const v1::Notification& n) { return changed(n, v1::AgentState::Running); });
  ASSERT_TRUE(running) << daemon.log();
  const std::string child = running->agent_changed()->agent->id;
  ASSERT_TRUE(turn_completed(viewer)) << daemon.log();

  std::filesystem::remove(dovek_testing::auth_file(home.state_root()));
  ASSERT_TRUE(viewer.start_turn(4, thread, "6f5e4d3c-2b1a-4f0e-9d8c-7b6a5f4e3d2c", "again")) << daemon.log();
  ASSERT_TRUE(interrupted(viewer, child)) << daemon.log();
  auto failed = viewer.notification([](const v1::Notification& n) { return n.turn_failed() != nullptr; });
  ASSERT_TRUE(failed) << daemon.log();
  EXPECT_EQ(failed->turn_failed()->reason, v1::TurnFailureReason::SignIn);
  stop(daemon);
}

}  // namespace
}  // namespace velmora::cmd::app_server
