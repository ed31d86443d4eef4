// Messages between two sessions of a real Dovek daemon against the fake gateway: one session's
// model sends a request with message_root_agent, the other answers it in a turn its viewer sees,
// and the answer comes back to the first session as a turn of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "dovek-cli/cmd/chat_stream_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-tui/tmux_testing.h"
#include "formats/json_value.h"
#include "testing/fake_gateway.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using chat_stream::answer;
using chat_stream::calls_tool;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

class RootMessagingDaemonTest : public ::testing::Test {
 protected:
  RootMessagingDaemonTest() {
    daemon_testing::sign_in_on_fakes(home, gateway, issuer, answer(R"({"title":"A title"})"));
    gateway.answer_warmups_aside(true);
  }

  struct Thread {
    std::string thread_id, session_id;
  };
  Thread start_thread(daemon_testing::FrameServer& c) {
    v1::Request r;
    r.id = ++id;
    r.set_thread_start_request().cwd = home.home().string();
    auto started = c.call(std::move(r));
    EXPECT_TRUE(started && started->thread_info()) << (started && started->error() ? started->error()->message : "");
    if (!started || !started->thread_info()) return {};
    return {started->thread_info()->thread_id, started->thread_info()->session_id};
  }
  std::string start_turn(daemon_testing::FrameServer& c, const Thread& t, std::string input_id, std::string text) {
    v1::Request r;
    r.id = ++id;
    r.set_turn_start_request() = v1::TurnStartRequest{
        .thread_id = t.thread_id, .input = v1::TurnInput{.id = std::move(input_id), .text = std::move(text)}};
    auto reply = c.call(std::move(r));
    EXPECT_TRUE(reply && reply->turn_start_response()) << (reply && reply->error() ? reply->error()->message : "");
    return reply && reply->turn_start_response() ? reply->turn_start_response()->turn_id : std::string();
  }
  static auto ended(std::string turn) {
    return [turn](const v1::Notification& n) {
      return (n.turn_completed() && n.turn_completed()->turn_id == turn) ||
             (n.turn_failed() && n.turn_failed()->turn_id == turn);
    };
  }
  static auto peer_turn(v1::PeerMessageKind kind) {
    return [kind](const v1::Notification& n) {
      return n.turn_started() && n.turn_started()->peer_message() && n.turn_started()->peer_message()->kind == kind;
    };
  }

  dovek_testing::TempHome home;
  dovek_testing::FakeGateway gateway;
  dovek_testing::HttpServer issuer;
  uint64_t id = 1;
};

TEST_F(RootMessagingDaemonTest, ARequestReachesTheOtherSessionAndItsAnswerComesBack) {
  daemon_testing::FrameDaemon daemon(home);
  daemon_testing::FrameServer a = daemon.connect(), b = daemon.connect();
  ASSERT_TRUE(a.initialize() && b.initialize()) << daemon.log();
  const Thread ta = start_thread(a), tb = start_thread(b);
  ASSERT_FALSE(ta.session_id.empty() || tb.session_id.empty()) << daemon.log();

  // b's first turn saves its transcript: from then on it takes messages.
  gateway.push_chat(answer("ready"));
  const std::string first = start_turn(b, tb, "1a2b3c4d-0000-4000-8000-0000000000b1", "hello");
  auto first_end = b.notification(ended(first));
  ASSERT_TRUE(first_end && first_end->turn_completed()) << daemon.log();

  // The peer turns are told apart by their input, whenever they come.
  gateway.answer_aside("kind: request", answer("looks good"));
  gateway.answer_aside("kind: result", answer("thanks"));
  // The root tools are deferred: the model calls them through tool_call.
  gateway.push_chat(calls_tool(
      "call_1", "tool_call",
      Value(Object{{"name", "message_root_agent"},
                   {"arguments", Object{{"target", tb.session_id}, {"message", "please review the patch"}}}})));
  gateway.push_chat(answer("sent"));
  const std::string asking = start_turn(a, ta, "1a2b3c4d-0000-4000-8000-0000000000a1", "ask the other session");

  // a's tool call is answered with the delivery's receipt.
  auto receipt = a.notification([](const v1::Notification& n) {
    const auto* e = n.turn_event_notification();
    return e && e->event && e->event->tool_call_end() && e->event->tool_call_end()->call_id == "call_1";
  });
  ASSERT_TRUE(receipt) << daemon.log();
  const auto& end = *receipt->turn_event_notification()->event->tool_call_end();
  EXPECT_NE(end.content.find("\"recipient_session_id\": \"" + tb.session_id + "\""), std::string::npos) << end.content;
  EXPECT_NE(end.content.find("\"expect_reply\": true"), std::string::npos) << end.content;
  auto asked = a.notification(ended(asking));
  ASSERT_TRUE(asked && asked->turn_completed()) << daemon.log();

  // b's viewer sees the peer's turn and its answer.
  auto peer = b.notification(peer_turn(v1::PeerMessageKind::Request));
  ASSERT_TRUE(peer) << daemon.log();
  EXPECT_EQ(peer->turn_started()->peer_message()->sender_session_id, ta.session_id);
  EXPECT_EQ(peer->turn_started()->peer_message()->body, "please review the patch");
  const std::string peer_turn_id = peer->turn_started()->turn_id;
  std::string shown;
  auto peer_end = b.notification([&](const v1::Notification& n) {
    const auto* e = n.turn_event_notification();
    if (e && e->turn_id == peer_turn_id && e->event && e->event->assistant_text())
      shown += e->event->assistant_text()->text;
    return ended(peer_turn_id)(n);
  });
  ASSERT_TRUE(peer_end && peer_end->turn_completed()) << daemon.log();
  EXPECT_EQ(shown, "looks good");

  // The answer comes back to a as the result of its request.
  auto result = a.notification(peer_turn(v1::PeerMessageKind::Result));
  ASSERT_TRUE(result) << daemon.log();
  EXPECT_EQ(result->turn_started()->peer_message()->sender_session_id, tb.session_id);
  EXPECT_EQ(result->turn_started()->peer_message()->body, "looks good");
  auto result_end = a.notification(ended(result->turn_started()->turn_id));
  ASSERT_TRUE(result_end && result_end->turn_completed()) << daemon.log();
}

// The chat in this terminal only cannot continue a session that the daemon holds: it is told where
// the session is open instead.
TEST_F(RootMessagingDaemonTest, AResumeInTheTerminalOfASessionTheDaemonHoldsIsRefused) {
  auto tmux_path = dovek_tui::testing_tmux::find_tmux();
  if (!tmux_path) GTEST_SKIP() << "tmux is not installed";
  daemon_testing::FrameDaemon daemon(home);
  daemon_testing::FrameServer a = daemon.connect();
  ASSERT_TRUE(a.initialize()) << daemon.log();
  const Thread ta = start_thread(a);
  gateway.push_chat(answer("saved"));
  const std::string turn = start_turn(a, ta, "1a2b3c4d-0000-4000-8000-0000000000c1", "hello");
  auto done = a.notification(ended(turn));
  ASSERT_TRUE(done && done->turn_completed()) << daemon.log();

  dovek_tui::testing_tmux::Tmux tmux(*tmux_path, "root-" + std::to_string(::getpid()), home.home());
  const std::filesystem::path err = home.home() / "chat.err";
  tmux.start("env HOME=" + home.home().string() + " VELMORA_REDUCED_MOTION=1 sh -c 'sleep 0.3; " + VELMORA_BINARY +
                 " --trust-workspace --no-daemon resume " + ta.session_id + " 2>" + err.string() +
                 "; echo EXIT=$?; sleep 60'",
             100, 30);
  // The chat says where the session is open.
  const std::string refusal = "That session is open in another Velmora process";
  ASSERT_TRUE(tmux.wait_for(refusal)) << tmux.screen() << daemon.log();
  auto logged = [&] {
    std::string all = dovek_testing::read_file(err);
    if (std::filesystem::exists(home.state_root() / "logs"))
      for (const auto& e : std::filesystem::directory_iterator(home.state_root() / "logs"))
        all += dovek_testing::read_file(e.path());
    return all;
  };
  EXPECT_TRUE(dovek_testing::wait_until([&] { return logged().find(refusal) != std::string::npos; })) << logged();
}

}  // namespace
}  // namespace velmora::cmd::app_server
