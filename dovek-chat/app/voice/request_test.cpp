#include "dovek-chat/app/voice/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "async/task.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_testing.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"
#include "dovek-chat/app/voice/outcome.h"
#include "dovek-chat/session/turn_event.h"
#include "dovek-tui/voice.h"
#include "dovek-tui/wire_events_testing.h"
#include "dovek-voice/call.h"

namespace dovek_voice::outcome {

void PrintTo(const TaskOutcome& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << ", \"" << o.text << "\"}";
}

}  // namespace dovek_voice::outcome

namespace dovek_chat::app::voice::voice_host {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_tui::wire_events_testing::wire_event;
// What the voice helper hears of a finished task.
using Heard = dovek_voice::outcome::TaskOutcome;
using Kind = Heard::Kind;
using Finished = std::vector<std::pair<std::string, Heard>>;

constexpr uint64_t kCall = 5;

// A voice task run by the idle dispatch over a session whose daemon the test plays, with a
// running call whose helper's end the test reads.
struct VoiceRequestTest : hosting::testing_host::HostTest {
  std::optional<dovek_voice::call::CallInbox> inbox;
  Finished told;
  int keys[2] = {-1, -1};
  std::filesystem::path history = std::filesystem::path(::testing::TempDir()) / "voice_request_history.jsonl";

  VoiceRequestTest() {
    EXPECT_EQ(::pipe(keys), 0);
    std::filesystem::remove(history);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.history_path = history, .animate = false}, h.rt.executor(), std::move(tx),
                                std::move(rx));
    auto [call, helper_end] = dovek_voice::call::open();
    inbox.emplace(std::move(helper_end));
    app->voice().start(Voice::Call{.call = std::move(call), .number = kCall});
  }
  // The tasks the call was told of so far: their ids and outcomes.
  Finished& finished() {
    while (auto command = inbox->next())
      if (auto* f = std::get_if<dovek_voice::call::FinishTask>(&*command)) told.emplace_back(f->task_id, f->outcome);
    return told;
  }
  ~VoiceRequestTest() override {
    ::close(keys[0]);
    ::close(keys[1]);
    std::filesystem::remove(history);
  }

  void type(std::string_view bytes) { ASSERT_EQ(::write(keys[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void turn_event(v1::TurnEvent e) {
    ASSERT_TRUE(app->events_tx.send(event::TurnEvent{"T", std::make_shared<const v1::TurnEvent>(std::move(e))}));
  }
  // The next request the dispatch sent apart from the background shell counts, which are
  // answered with none.
  std::optional<v1::Request> request() {
    for (;;) {
      auto r = h.request();
      if (!r || !r->shell_list_request()) return r;
      v1::Response none;
      none.set_shell_processes();
      h.reply(r->id, std::move(none));
    }
  }
  // The turn start, answered as turn "T"; its text.
  std::string start_turn() {
    auto r = request();
    if (!r || !r->turn_start_request()) {
      ADD_FAILURE() << "no turn was started";
      return {};
    }
    v1::Response started;
    started.set_turn_start_response().turn_id = "T";
    h.reply(r->id, std::move(started));
    return r->turn_start_request()->input->text;
  }
  void end_turn(std::optional<dovek_chat::session::Failure> failure = std::nullopt) {
    h.on_loop([&] { h.session->results().post(dovek_chat::session::TurnEnd{"T", std::move(failure)}); });
  }

  // Runs the dispatch of `request` while `play` plays the daemon and the user.
  main_loop::idle_dispatch::Outcome dispatch(idle::VoiceRequest request, const std::function<void()>& play,
                                             Terminal* terminal = nullptr) {
    composer::terminal_input::TerminalInput in(h.rt.executor(), keys[0]);
    turn::turn_host::SessionContext session{
        .session = h.session, .cancel = {}, .blocking = h.rt.executor(), .sign_in_again = {}, .status = {}};
    main_loop::idle_dispatch::Context ctx{
        .parts = app->turn_parts(), .terminal = terminal ? *terminal : term, .input = in, .session = session};
    auto task =
        dovek_async::spawn(h.rt.executor(), main_loop::idle_dispatch::dispatch_idle_step(std::move(request), ctx));
    play();
    return task.wait();
  }
};

idle::VoiceRequest task(std::string text, uint64_t call = kCall) {
  return idle::VoiceRequest{.call = call, .text = std::move(text), .task_id = "t7"};
}

// The spoken request goes to the model in its envelope, shows nowhere in the transcript and
// stays out of the input history; the answer after the last tool call goes back to the call.
TEST_F(VoiceRequestTest, TheRunningCallsTaskIsSentWrappedAndAnsweredWithTheTurnsAnswer) {
  const size_t before = lines().size();
  std::string sent;
  auto out = dispatch(task("  fix <the> build  "), [&] {
    sent = start_turn();
    turn_event(wire_event(v1::AssistantText{"Let me look at the build."}));
    turn_event(wire_event(v1::ToolCallStart{.call_id = "c1", .name = "read_file"}));
    turn_event(wire_event(v1::ToolCallEnd{.call_id = "c1", .name = "read_file"}));
    turn_event(wire_event(v1::AssistantText{"Fixed *the* "}));
    turn_event(wire_event(v1::AssistantText{"build."}));
    end_turn();
  });
  EXPECT_TRUE(std::holds_alternative<main_loop::idle_dispatch::outcome::Continue>(out));
  EXPECT_EQ(sent, dovek_tui::voice::request_message("fix <the> build"));
  EXPECT_EQ(finished(), (Finished{{"t7", {Kind::Answer, "Fixed the build."}}}));
  for (size_t i = before; i < lines().size(); ++i) {
    EXPECT_EQ(lines()[i].find("fix"), std::string::npos) << lines()[i];
    EXPECT_EQ(lines()[i].find("voice_request"), std::string::npos) << lines()[i];
  }
  EXPECT_TRUE(app->conversation().earlier_messages().empty());
  EXPECT_FALSE(std::filesystem::exists(history));
  EXPECT_FALSE(app->voice().answer());
}

// How the turn ended decides what the call hears.
TEST_F(VoiceRequestTest, HowTheTurnEndedIsWhatTheCallHears) {
  struct Case {
    const char* name;
    std::function<void(VoiceRequestTest&)> play;
    Heard heard;
  };
  const Case cases[] = {
      {"the server failed the turn",
       [](VoiceRequestTest& t) {
         t.start_turn();
         t.turn_event(wire_event(v1::AssistantText{"Half an answer"}));
         t.end_turn(dovek_chat::session::Failure::ordinary("The model is overloaded."));
       },
       {Kind::Failed, std::string(kNoAnswer)}},
      {"the turn said nothing",
       [](VoiceRequestTest& t) {
         t.start_turn();
         t.end_turn();
       },
       {Kind::Failed, std::string(kNoAnswer)}},
      {"the user stopped the turn",
       [](VoiceRequestTest& t) {
         t.start_turn();
         t.turn_event(wire_event(v1::AssistantText{"Working on"}));
         t.type("\x03");
         auto interrupt = t.request();
         ASSERT_TRUE(interrupt && interrupt->turn_interrupt_request());
         t.h.server->accept(interrupt->id);
         t.end_turn(dovek_chat::session::Failure::ordinary("stopped"));
       },
       {Kind::Stopped, ""}},
      {"the user left the running turn",
       [](VoiceRequestTest& t) {
         t.start_turn();
         t.turn_event(wire_event(v1::AssistantText{"Working on"}));
         t.type("\x04");
       },
       {Kind::AnswerDisplayed, std::string(kStillWorking)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finished().clear();
    app->switching().take_leave_request();
    auto out = dispatch(task("run the tests"), [&] { c.play(*this); });
    EXPECT_TRUE(std::holds_alternative<main_loop::idle_dispatch::outcome::Continue>(out));
    EXPECT_EQ(finished(), (Finished{{"t7", c.heard}}));
  }
}

// A request is dropped without a turn when no call runs or another call runs; when the call
// ends during the turn, its outcome goes nowhere.
TEST_F(VoiceRequestTest, ATaskOfAnotherCallIsDroppedAndAnEndedCallHearsNothing) {
  app->input_area().queue().push_back(turn::queue::queued::Prompt{dovek_tui::composer::Submission{"next", {}}});
  for (const uint64_t call : {kCall + 1, kCall - 1}) {
    auto out = dispatch(task("run the tests", call), [] {});
    EXPECT_TRUE(std::holds_alternative<main_loop::idle_dispatch::outcome::Continue>(out));
  }
  auto running = app->voice().take();
  ASSERT_TRUE(running);
  EXPECT_TRUE(
      std::holds_alternative<main_loop::idle_dispatch::outcome::Continue>(dispatch(task("run the tests"), [] {})));
  dovek_client::client_testing::settle();
  EXPECT_FALSE(h.server->take_ready());
  EXPECT_EQ(app->input_area().queue().size(), 1u);

  // A prompt still queued would be sent into the running turn as steering, which the daemon
  // played here never answers.
  app->input_area().queue().clear();
  app->voice().start(std::move(*running));
  auto out = dispatch(task("run the tests"), [&] {
    start_turn();
    ASSERT_TRUE(
        app->events_tx.send(event::VoiceEvent{.call = kCall, .update = {dovek_tui::voice::VoiceUpdate::Ended{}}}));
    turn_event(wire_event(v1::AssistantText{"Done."}));
    end_turn();
  });
  EXPECT_TRUE(std::holds_alternative<main_loop::idle_dispatch::outcome::Continue>(out));
  EXPECT_FALSE(app->voice().call());
  EXPECT_TRUE(finished().empty());
}

// A turn that fails in the interface ends the dispatch with its error; the call hears that no
// answer came.
TEST_F(VoiceRequestTest, ATurnThatFailsEndsTheDispatchWithItsError) {
  auto unwritable = *dovek_fs::file::open("/dev/null", O_RDONLY);
  Terminal broken = Terminal::fixed(unwritable.get(), {.width = 80, .height = 30});
  auto out = dispatch(
      task("run the tests"), [] {}, &broken);
  auto* failed = std::get_if<main_loop::idle_dispatch::outcome::Failed>(&out);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->error.empty());
  EXPECT_EQ(finished(), (Finished{{"t7", {Kind::Failed, std::string(kNoAnswer)}}}));
}

}  // namespace
}  // namespace dovek_chat::app::voice::voice_host
