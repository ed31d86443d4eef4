#include "dovek-voice/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "async/channel.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "testing/block_on.h"
#include "testing/fake_voice_service.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_voice::call {
namespace {

using Conn = dovek_testing::FakeVoiceService::Conn;
using Msg = dovek_testing::FakeVoiceService::Message;
using Kind = EndCause::Kind;

class VoiceCallRun : public ::testing::Test {
 protected:
  // A helper may be gone when the call writes to it: the write fails, as it does under the
  // program's entry, instead of killing the test.
  VoiceCallRun() { ::signal(SIGPIPE, SIG_IGN); }

  [[nodiscard]] std::expected<Started, StartError> start(const std::string& helper_script,
                                                         std::filesystem::path helper = FAKE_VOICE_HELPER) {
    std::ofstream(dir.path() / "script") << helper_script;
    dovek_env::Environment env{{{"VELMORA_FAKE_VOICE_HELPER_SCRIPT", (dir.path() / "script").string()},
                                {"VELMORA_FAKE_VOICE_HELPER_LOG", (dir.path() / "log").string()}},
                               std::nullopt};
    CallSettings settings{.service_url = service.base_url(), .voice_id = "felt", .helper_path = std::move(helper)};
    return dovek_testing::block_on_value(runtime.executor(),
                                         run_call(settings, "tok", std::move(env), runtime.blocking_executor()));
  }

  // The next event, or none within 20 seconds or at the end of the events.
  std::optional<VoiceEvent> next(Started& call) {
    auto events = call.events;
    auto op = [](std::shared_ptr<dovek_async::Queue<VoiceEvent>> q) -> dovek_async::Async<std::optional<VoiceEvent>> {
      auto waiting =
          dovek_async::first_ready({q->readiness()}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
      if (co_await std::move(waiting) != 0) co_return std::nullopt;
      auto receiving = q->receive();
      co_return co_await std::move(receiving);
    };
    return dovek_testing::block_on_value(runtime.executor(), op(events));
  }

  // The cause of the call's end, skipping other events; the end of the events must follow.
  std::optional<EndCause> end_of(Started& call) {
    while (auto e = next(call)) {
      if (auto* ended = std::get_if<Ended>(&*e)) {
        EXPECT_FALSE(next(call)) << "an event after Ended";
        return ended->cause;
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> helper_log() {
    std::vector<std::string> out;
    std::ifstream in(dir.path() / "log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  dovek_async::Runtime runtime;
  dovek_testing::FakeVoiceService service;
  dovek_testing::TempDir dir;
};

// Each way a call can end, from the service's side or the helper's.
TEST_F(VoiceCallRun, EndsWithTheCauseOfWhatHappened) {
  struct Row {
    const char* name;
    std::function<void(Conn&)> service;
    const char* helper;
    Kind kind;
    std::string text = {};
  };
  auto say = [](std::vector<std::string> texts) {
    return [texts](Conn& c) {
      for (const auto& t : texts) c.send_text(t);
      (void)c.next();
    };
  };
  const Row rows[] = {
      {"hang-up", say({R"({"type":"session.ended","reason":"client_ended"})"}), "", Kind::ClientEnded},
      {"time limit", say({R"({"type":"session.ended","reason":"max_duration"})"}), "", Kind::TimeLimit},
      {"dropped by service", say({R"({"type":"session.ended","reason":"client_disconnected"})"}), "",
       Kind::ConnectionLost},
      {"shutdown", say({R"({"type":"session.ended","reason":"shutdown"})"}), "", Kind::Unavailable},
      {"not in plan", say({R"({"type":"error","code":"payment_required","message":"m"})"}), "", Kind::NotInPlan},
      {"too many", say({R"({"type":"error","code":"rate_limited","message":"m"})"}), "", Kind::TooManySessions},
      {"internal", say({R"({"type":"error","code":"internal","message":"m"})"}), "", Kind::Unavailable},
      {"negative rate", say({R"({"type":"session.ready","rate":-1,"voice":"v"})"}), "", Kind::Unavailable},
      {"bad audio", say({R"({"type":"audio.delta","data":"AAA"})"}), "", Kind::Unavailable},
      {"errors after ready are logged only",
       say({R"({"type":"session.ready","rate":24000,"voice":"v"})",
            R"({"type":"error","code":"rate_limited","message":"m"})", "not json", R"({"type":"nope"})",
            R"({"type":"session.ended","reason":"lunch"})", R"({"type":"session.ended","reason":"max_duration"})"}),
       "", Kind::TimeLimit},
      {"service close frame",
       [](Conn& c) {
         c.send_close();
         (void)c.next();
       },
       "", Kind::ConnectionLost},
      {"network drop", [](Conn& c) { c.drop(); }, "", Kind::ConnectionLost},
      {"text not UTF-8",
       [](Conn& c) {
         c.send_text("\xc3(");
         (void)c.next();
       },
       "", Kind::ConnectionLost},
      {"helper exits", [](Conn& c) { (void)c.next(); }, "exit 0\n", Kind::HelperStopped},
      {"helper error", [](Conn& c) { (void)c.next(); }, "error microphone gone\n", Kind::HelperError,
       "microphone gone"},
      {"helper bad levels", [](Conn& c) { (void)c.next(); }, "raw 03050000000000000002\n", Kind::HelperStopped},
      {"helper oversized frame", [](Conn& c) { (void)c.next(); }, "raw 0201000400\n", Kind::HelperStopped},
      {"helper cut in a payload", [](Conn& c) { (void)c.next(); }, "raw 026400000001020304\nexit 0\n",
       Kind::HelperStopped},
  };
  for (const Row& row : rows) {
    service.on_connection(row.service);
    auto call = start(row.helper);
    ASSERT_TRUE(call) << row.name;
    auto ended = end_of(*call);
    ASSERT_TRUE(ended) << row.name;
    EXPECT_EQ(ended->kind, row.kind) << row.name;
    EXPECT_EQ(ended->text, row.text) << row.name;
    // The handle does nothing once the call has ended.
    call->call.mute(true);
    call->call.stop();
    service.wait_idle();
  }
}

TEST_F(VoiceCallRun, CarriesAConversationBothWays) {
  std::vector<Msg> got;
  std::mutex mu;
  service.on_connection([&](Conn& c) {
    c.send_text(R"({"type":"session.ready","rate":24000,"voice":"felt"})");
    auto audio = c.next();  // the helper's microphone audio
    c.send_ping("p1");
    c.send_binary("ignored");
    for (const char* t :
         {R"({"type":"audio.delta","data":"AAA="})", R"({"type":"transcript.user.delta","text":"he"})",
          R"({"type":"transcript.user.done","text":"hello"})",
          R"({"type":"transcript.agent.done","text":"shown","already_displayed":true})",
          R"({"type":"transcript.agent.done","text":"hi there","already_displayed":false})",
          R"({"type":"tool.started","call_id":"c","name":"n"})",
          R"({"type":"tool.completed","call_id":"c","name":"n","is_error":true})",
          R"({"type":"task.requested","task_id":"t1","request":"fix the build"})", R"({"type":"interrupted"})"})
      c.send_text(t);
    {
      std::lock_guard lock(mu);
      got.push_back(audio);
    }
    for (;;) {
      Msg m = c.next();
      std::lock_guard lock(mu);
      got.push_back(m);
      if (m.kind != Msg::Kind::Text) break;
    }
    std::lock_guard lock(mu);
    got.push_back({Msg::Kind::Text, c.pongs.empty() ? "" : "pong " + c.pongs[0]});
  });
  auto interrupted = [&] {
    std::lock_guard lock(mu);
    return !got.empty() && got.back().data == R"({"type":"interrupt"})";
  };
  auto call = start("wait 1\nready\nlevels 16 32 1\naudio 616263\n");
  ASSERT_TRUE(call);
  std::vector<std::string> seen;
  while (auto e = next(*call)) {
    if (std::holds_alternative<Ready>(*e)) seen.push_back("ready");
    if (auto* l = std::get_if<Levels>(&*e))
      seen.push_back("levels " + std::to_string(l->input) + " " + std::to_string(l->output) +
                     (l->speaking ? " speaking" : ""));
    if (auto* u = std::get_if<UserTranscript>(&*e)) seen.push_back("user " + u->text);
    if (auto* a = std::get_if<AgentTranscript>(&*e)) seen.push_back("agent " + a->text);
    if (auto* b = std::get_if<Busy>(&*e)) seen.push_back(b->busy ? "busy" : "idle");
    if (auto* t = std::get_if<TaskRequested>(&*e)) {
      seen.push_back("task " + t->task_id + " " + t->request);
      // The call picks among ready sources at random: let the service's interruption reach the
      // helper before the commands below compete with it.
      EXPECT_TRUE(dovek_testing::wait_until([&] { return helper_log().size() >= 3; }, std::chrono::seconds(20)));
      call->call.finish_task(t->task_id, {outcome::TaskOutcome::Kind::Stopped, ""});
      call->call.finish_task("t2", {outcome::TaskOutcome::Kind::AnswerDisplayed, "fixed"});
      call->call.mute(true);
      call->call.interrupt();
      // A stop waiting beside commands goes first: stop once they have gone out.
      EXPECT_TRUE(dovek_testing::wait_until(interrupted, std::chrono::seconds(20)));
      // The end kills the helper, frames it has not read yet included.
      EXPECT_TRUE(dovek_testing::wait_until([&] { return helper_log().size() >= 5; }, std::chrono::seconds(20)));
      call->call.stop();
    }
    if (auto* end = std::get_if<Ended>(&*e)) {
      EXPECT_EQ(end->cause.kind, Kind::ClientEnded);
      break;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "levels 16 32 speaking", "user hello", "agent hi there", "busy",
                                            "idle", "task t1 fix the build"}));
  service.wait_idle();
  std::vector<std::string> texts;
  {
    std::lock_guard lock(mu);
    for (const auto& m : got) texts.push_back(m.kind == Msg::Kind::Close ? "close" : m.data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"type":"audio","data":"YWJj"})",
                       R"({"type":"task.result","status":"stopped","task_id":"t1","text":""})",
                       R"({"type":"task.result","displayed":true,"status":"answer","task_id":"t2","text":"fixed"})",
                       R"({"type":"interrupt"})", R"({"type":"end"})", "close", "pong p1"}));
  // The helper heard the start, the audio, the service's interruption, the mute and the user's.
  EXPECT_EQ(helper_log(), (std::vector<std::string>{"start 24000", "play 0000", "stop", "mute 1", "stop"}));
}

TEST_F(VoiceCallRun, DroppingTheHandleSaysGoodbyeLikeAStop) {
  std::vector<std::string> got;
  service.on_connection([&](Conn& c) {
    for (Msg m = c.next(); m.kind != Msg::Kind::Gone; m = c.next()) {
      got.push_back(m.kind == Msg::Kind::Close ? "close" : m.data);
      if (m.kind == Msg::Kind::Close) break;
    }
  });
  auto call = start("");
  ASSERT_TRUE(call);
  auto events = call->events;
  { VoiceCall dropped = std::move(call->call); }
  auto ended = end_of(*call);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::ClientEnded);
  service.wait_idle();
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"end"})", "close"}));
}

TEST_F(VoiceCallRun, ClosingServiceGetsNoEndMessage) {
  std::vector<std::string> got;
  service.on_connection([&](Conn& c) {
    c.send_close();
    Msg m = c.next();
    got.push_back(m.kind == Msg::Kind::Close ? "close" : m.data);
  });
  auto call = start("");
  ASSERT_TRUE(call);
  EXPECT_EQ(end_of(*call)->kind, Kind::ConnectionLost);
  service.wait_idle();
  EXPECT_EQ(got, (std::vector<std::string>{"close"}));
}

// The service's close is answered with its status; a close whose status no peer may send
// breaks the connection, and the goodbye's close carries no status.
TEST_F(VoiceCallRun, AnswersTheServiceCloseWithItsStatusOrNoneWhenItIsForbidden) {
  struct Row {
    std::string close;  // the whole frame the service sends
    std::string answer;
  };
  const Row rows[] = {
      {std::string("\x88\x02\x03\xe8", 4), std::string("\x03\xe8", 2)},  // 1000
      {std::string("\x88\x06\x0f\xa0"
                   "done",
                   8),
       std::string("\x0f\xa0", 2)},              // 4000 with a reason
      {std::string("\x88\x02\x03\xed", 4), ""},  // 1005
      {std::string("\x88\x02\x03\xee", 4), ""},  // 1006
      {std::string("\x88\x02\x13\x88", 4), ""},  // 5000
  };
  for (const Row& row : rows) {
    Msg seen{Msg::Kind::Text, "unset"};
    service.on_connection([&](Conn& c) {
      c.send_raw(row.close);
      seen = c.next();
    });
    auto call = start("");
    ASSERT_TRUE(call);
    EXPECT_EQ(end_of(*call)->kind, Kind::ConnectionLost);
    service.wait_idle();
    EXPECT_EQ(seen.kind, Msg::Kind::Close) << testing::PrintToString(row.close);
    EXPECT_EQ(seen.data, row.answer) << testing::PrintToString(row.close);
  }
}

TEST_F(VoiceCallRun, ExitingHelperEndsWithACloseAndNoEnd) {
  std::vector<std::string> got;
  service.on_connection([&](Conn& c) {
    Msg m = c.next();
    got.push_back(m.kind == Msg::Kind::Close ? "close" : m.data);
  });
  auto call = start("exit 1\n");
  ASSERT_TRUE(call);
  EXPECT_EQ(end_of(*call)->kind, Kind::HelperStopped);
  service.wait_idle();
  EXPECT_EQ(got, (std::vector<std::string>{"close"}));
}

// The user's interrupt goes to the service only once the helper has stopped its playback: a
// helper that takes no more frames ends the call, and the service hears neither the interrupt nor
// an end.
TEST_F(VoiceCallRun, AnInterruptThatTheHelperCannotTakeEndsTheCallUnheardByTheService) {
  const auto deaf = dir.path() / "deaf-helper";
  const auto deaf_now = dir.path() / "input-closed";
  std::ofstream(deaf) << "#!/bin/sh\nexec 0<&-\n: >'" << deaf_now.string() << "'\nexec sleep 30\n";
  ASSERT_EQ(::chmod(deaf.c_str(), 0755), 0);
  std::vector<std::string> got;
  service.on_connection([&](Conn& c) {
    for (Msg m = c.next(); m.kind != Msg::Kind::Gone; m = c.next()) {
      got.push_back(m.kind == Msg::Kind::Close ? "close" : m.data);
      if (m.kind == Msg::Kind::Close) break;
    }
  });
  auto call = start("", deaf);
  ASSERT_TRUE(call);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return std::filesystem::exists(deaf_now); }, std::chrono::seconds(20)));
  call->call.interrupt();
  auto ended = end_of(*call);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::HelperStopped);
  service.wait_idle();
  EXPECT_EQ(got, (std::vector<std::string>{"close"}));
}

// A service that stops reading: the microphone's audio fills the connection until the call's
// write waits on it. A stop still ends the call, and the goodbye, which cannot be written either,
// gives up, so the front end still gets its end.
TEST_F(VoiceCallRun, AStopEndsACallStuckOnAServiceThatStoppedReading) {
  std::atomic<bool> ended{false};
  service.on_connection([&](Conn& c) {
    c.shrink_receive_buffer();
    (void)dovek_testing::wait_until([&] { return ended.load(); }, std::chrono::seconds(30));
  });
  // Far more than the connection's buffers and the helper queue hold together.
  auto call = start("silence 100 262144\n");
  ASSERT_TRUE(call);
  // Time for the audio to fill the connection; a stop that came sooner would end the call alike.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  call->call.stop();
  auto cause = end_of(*call);
  ended = true;
  ASSERT_TRUE(cause);
  EXPECT_EQ(cause->kind, Kind::ClientEnded);
  service.wait_idle();
}

TEST_F(VoiceCallRun, MissingHelperClosesTheSocketWithoutAGoodbye) {
  Msg seen{Msg::Kind::Text, "unset"};
  service.on_connection([&](Conn& c) { seen = c.next(); });
  auto call = start("", dir.path() / "no-such-helper");
  EXPECT_EQ(call.error(), StartError::HelperMissing);
  service.wait_idle();
  EXPECT_EQ(seen.kind, Msg::Kind::Gone);
}

}  // namespace
}  // namespace dovek_voice::call
