/*
 * Drives an external agent session from both ends: a fake agent pushes native events in, and a
 * test client collects the frames the session sends out. The fixture opens the session, subscribes
 * the client and starts turns; events then travel through the session's listener to two places,
 * the subscriber's frames and the transcript file, and the tests compare the two. Frames are taken
 * in order and used up, so each test must account for earlier ones before it looks at later ones.
 * Turns, preparation and idle time are read through the session's own loop or state calls, because
 * the session works on other threads than the test.
 */
#include "dovek-app-server/backend/external/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-app-server/subscribe_testing.h"
#include "fs/file.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_harness::event;
using dovek_app_server::backend::external::ExternalAgent;
using dovek_app_server::backend::external::ExternalSession;
using dovek_app_server::backend::external::ExternalState;
using dovek_app_server::backend::external::PermissionMode;
using dovek_app_server::backend::external::PreparedInput;
using dovek_app_server::backend::external::agent_testing::FakeAgent;
using dovek_app_server::server_testing::kinds_of;
using dovek_app_server::server_testing::take_frames;
using dovek_app_server::server_testing::TestClient;
using dovek_app_server::subscribers::Watcher;
using dovek_session_store::writer::SessionWriter;

// Lowercase with hyphens, the form checked_input accepts. A turn takes its input's id, so start()
// gives this same string back when the turn is made.
constexpr const char* kInputId = "6f1c2d3e-4b5a-4978-8a9b-0c1d2e3f4a5b";

// One session at a time over one fake agent. The tests keep their own pointer to the agent so that
// they can push events and read its counters while the session uses it.
class ExternalSessionTest : public dovek_testing::TempHomeTest {
 protected:
  // Replaces the fixture's agent and session, so a test that opens twice closes the first session
  // before the second open. can_edit_ is set before the session is built over the agent. With
  // materialized false the session starts with nothing saved; with true the transcript already has
  // content before the first turn.
  std::shared_ptr<const ExternalSession> open(ExternalAgent kind, bool can_edit = true, bool materialized = false) {
    agent = std::make_shared<FakeAgent>(kind);
    agent->can_edit_ = can_edit;
    session = dovek_app_server::backend::external::agent_testing::session_over(
        agent, state_root(), home(), rt.executor(), rt.blocking_executor(), materialized);
    return session;
  }
  // Subscribes the client as watcher 1 and uses up the ThreadStarted frame, so that the next frame
  // a test takes is the turn's first.
  void attach() {
    auto info = dovek_app_server::server_testing::subscribe_on_loop(
        rt.executor(), *session, 1, client.outbound(),
        Watcher{.name = "CLI", .answers_user_input = true, .native = true});
    // A failed ASSERT in a helper leaves only the helper; the test itself runs on.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(client.take_kinds(), (std::vector<std::string>{"ThreadStarted"}));
  }
  // Starts a turn as the event handling starts a queued one; gives its id.
  static dovek_async::Async<std::string> begin(std::shared_ptr<const ExternalSession> s, PreparedInput in) {
    // The session pointer is captured by value, so the callback holds the session for as long as
    // the state call needs it. The lambda is mutable because the input is moved on out of it.
    auto starting = s->with_state(
        [s, in = std::move(in)](ExternalState& state) mutable { return s->start_turn(state, std::move(in)); });
    auto r = co_await std::move(starting);
    // An error is folded into the returned string, so a test that expects an id prints the
    // refusal's message when the comparison fails.
    co_return r ? *r : "error: " + r.error().message;
  }
  // The native text is the same as the shown text, and the native images stay empty even when
  // attachments are given: those reach only the stored and displayed side.
  static PreparedInput input(std::string text, std::string id,
                             std::vector<dovek_session_store::format::PersistedImage> attachments = {}) {
    return PreparedInput{.id = id,
                         .text = text,
                         .native = {.text = text, .images = {}},
                         .attachments = std::move(attachments),
                         .interactive = true};
  }
  // Blocks the test thread until the start has ended, so it can't be used while the agent holds
  // its answer back; EventsWaitUntilTheTurnStartHasEnded spawns begin() for that reason.
  std::string start(std::string text = "Fix the build", std::string id = kInputId,
                    std::vector<dovek_session_store::format::PersistedImage> attachments = {}) {
    return dovek_testing::block_on_value(rt.executor(), begin(session, input(text, id, std::move(attachments))));
  }
  // Asks the session's state for the writer's path, then reads the file itself, up to 64 MiB. A
  // file that can't be read gives an empty string, which shows up as a count of 0 and not as a
  // read error.
  std::string transcript() const {
    auto path = dovek_testing::block_on_value(
        rt.executor(), session->with_state([](const ExternalState& s) { return s.writer.path(); }));
    return dovek_fs::file::read_regular_file(path, {.max_bytes = 64 << 20}).value_or("");
  }
  // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  size_t count(const std::string& text, const std::string& what) const {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Takes the next n frames; a second call goes on where the first stopped, as in frames(5)
  // followed by frames(3).
  std::vector<v1::ServerFrame> frames(size_t n) { return take_frames(client, n); }
  void close() { dovek_async::block_on(rt.executor(), session->close()); }

  // Declared first so that it is destroyed last, after the client and the session that run on its
  // executors. It is mutable because transcript() is const and still needs the executor.
  mutable dovek_async::Runtime rt{2, 1};
  TestClient client{rt.executor()};
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<const ExternalSession> session;
};

TEST_F(ExternalSessionTest, SettingsFollowTheAgent) {
  open(ExternalAgent::Codex, /*can_edit=*/false);
  auto s = dovek_testing::block_on_value(rt.executor(), session->current_settings());
  // The order of the list counts in this comparison. The Pi session below, opened with can_edit
  // true, has 8 and 13 between 12 and 14 as well.
  EXPECT_EQ(s.capabilities, (std::vector<int32_t>{4, 15, 1, 2, 9, 6, 12, 14}));
  EXPECT_EQ(s.provider, "codex");
  EXPECT_EQ(s.backend, v1::Backend::Codex);
  EXPECT_EQ(s.permission_mode, v1::PermissionMode::Ask);
  EXPECT_EQ(s.execution_policy, "Ask: native approvals are reviewed by you");
  EXPECT_EQ(s.permission_modes.size(), 3u);
  EXPECT_FALSE(s.effort.has_value());
  close();

  // The Codex session has been closed, so agent and session can be replaced within the same test.
  open(ExternalAgent::Pi);
  s = dovek_testing::block_on_value(rt.executor(), session->current_settings());
  EXPECT_EQ(s.capabilities, (std::vector<int32_t>{4, 15, 1, 2, 9, 6, 12, 8, 13, 14}));
  EXPECT_EQ(s.permission_modes, (std::vector<v1::PermissionMode>{v1::PermissionMode::FullAccess}));
  EXPECT_EQ(session->saved_len(), 0u);
  // The agent changes its model behind the session's back. The thread info goes on showing
  // model-a, while model_differs compares with the agent's present model and so reports a
  // difference from model-a.
  agent->set_model("model-b");
  auto seen = dovek_testing::block_on_value(rt.executor(), session->loop().call([s = session] {
    return std::pair(s->thread_info().settings->model, s->model_differs("model-a"));
  }));
  EXPECT_EQ(seen.first, "model-a");
  EXPECT_TRUE(seen.second);
  close();
}

TEST_F(ExternalSessionTest, InputChecks) {
  open(ExternalAgent::Claude);
  // An empty error means the input is accepted. The attachments field is only a number: that many
  // default-made attachments are added.
  struct Case {
    std::string thread, id, text;
    size_t attachments;
    std::optional<std::string> model;
    std::string error;
  };
  const std::string thread = session->thread_id();
  // Each refusal has a neighbour that passes. Blank text is refused alone but accepted with one
  // attachment, and 1,048,576 bytes pass where 1,048,577 do not. The two bad ids are kInputId in
  // capitals and without hyphens, so a change of form is enough for a refusal. A model is checked
  // only if one is named, and must then match the agent's.
  const std::vector<Case> cases = {
      {"other", kInputId, "hi", 0, std::nullopt, "unknown thread_id"},
      {thread, "6F1C2D3E-4B5A-4978-8A9B-0C1D2E3F4A5B", "hi", 0, std::nullopt, "input id must be a canonical UUID"},
      {thread, "6f1c2d3e4b5a49788a9b0c1d2e3f4a5b", "hi", 0, std::nullopt, "input id must be a canonical UUID"},
      {thread, kInputId, " \t\n", 0, std::nullopt, "Enter a message or attach a file; text must be at most 1 MiB"},
      {thread, kInputId, " \t\n", 1, std::nullopt, ""},
      {thread, kInputId, std::string(1'048'576, 'a'), 0, std::nullopt, ""},
      {thread, kInputId, std::string(1'048'577, 'a'), 0, std::nullopt,
       "Enter a message or attach a file; text must be at most 1 MiB"},
      {thread, kInputId, "hi", 0, "model-a", ""},
      {thread, kInputId, "hi", 0, "model-b", "Change the native session model before sending"},
  };
  for (const auto& c : cases) {
    v1::TurnInput input;
    input.id = c.id;
    input.text = c.text;
    input.attachments.resize(c.attachments);
    // Checking starts no turn, so one session serves all the cases.
    auto r = session->checked_input(c.thread, input, c.model);
    // Only the first 8 characters go into the failure message, since two cases carry about a
    // mebibyte of text.
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text.substr(0, 8);
  }
  auto none = session->checked_input(thread, std::nullopt, std::nullopt);
  EXPECT_EQ(none.error().message, "input is required");
  EXPECT_EQ(none.error().code, v1::ErrorCode::InvalidParams);
  close();
}

// Nine events go in and eight frames come out: two events are dropped, and TurnStarted comes from
// the start itself.
TEST_F(ExternalSessionTest, ATurnStreamsItsReplyAndToolsIntoTheTranscript) {
  open(ExternalAgent::Codex);
  attach();
  EXPECT_EQ(start(), kInputId);
  EXPECT_TRUE(session->turn_running());
  agent->push(ev::TextDelta{"native-1", "m1", "Hel"});
  agent->push(ev::TextDelta{"native-1", "m1", "lo"});
  // The text has already been streamed as "Hel" and "lo", so the finished message sends no text
  // again; it gives the reply_images event seen at got[3].
  agent->push(ev::AssistantMessage{"native-1", "m1", "Hello"});
  agent->push(ev::ToolStarted{"native-1", "t1", "shell", dovek_formats::json::Value(dovek_formats::json::Object{})});
  agent->push(ev::ToolOutputDelta{"native-1", "t1", "ok\n"});
  // No tool with this id was started, so the output is dropped without a frame and without failing
  // the turn.
  agent->push(ev::ToolOutputDelta{"native-1", "unknown", "dropped"});
  agent->push(ev::ToolCompleted{"native-1", "t1", "shell", "ok\n", true});
  agent->push(ev::ReasoningDelta{"native-other", "r", "ignored: never bound"});
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  auto got = frames(8);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted", "TurnEvent", "TurnEvent", "TurnEvent", "TurnEvent",
                                                     "TurnEvent", "TurnEvent", "TurnCompleted"}));
  EXPECT_EQ(got[0].notification()->turn_started()->user_message()->text, "Fix the build");
  EXPECT_EQ(got[1].notification()->turn_event_notification()->event->assistant_text()->text, "Hel");
  EXPECT_EQ(got[2].notification()->turn_event_notification()->event->assistant_text()->text, "lo");
  EXPECT_NE(got[3].notification()->turn_event_notification()->event->reply_images(), nullptr);
  EXPECT_EQ(got[4].notification()->turn_event_notification()->event->tool_call_start()->name, "shell");
  EXPECT_EQ(got[5].notification()->turn_event_notification()->event->tool_call_chunk()->line, "ok\n");
  EXPECT_TRUE(got[6].notification()->turn_event_notification()->event->tool_call_end()->success);
  EXPECT_FALSE(got[7].notification()->turn_completed()->cancelled);
  EXPECT_FALSE(session->turn_running());
  EXPECT_FALSE(session->is_working());

  const auto text = transcript();
  EXPECT_EQ(count(text, R"("event":"native_turn")"), 1u);
  // The two deltas leave one text record: text is streamed piece by piece but saved once per
  // message.
  EXPECT_EQ(count(text, R"("event":"text")"), 1u);
  EXPECT_EQ(count(text, R"("event":"tool_started")"), 1u);
  EXPECT_EQ(count(text, R"("event":"tool_completed")"), 1u);
  EXPECT_EQ(count(text, R"("outcome":"completed")"), 1u);
  EXPECT_EQ(count(text, "Fix the build"), 1u);
  // saved_len counts the bytes of the transcript file, so it must equal the size of what was read
  // back.
  EXPECT_EQ(session->saved_len(), text.size());
  close();
}

TEST_F(ExternalSessionTest, AWholeMessageIsShownOnceAndAnInterruptedTurnKeepsItsPartialText) {
  open(ExternalAgent::Claude);
  attach();
  start();
  // No delta came before this message, so its text is sent whole, as a single assistant_text
  // event.
  agent->push(ev::AssistantMessage{"native-1", "m0", "Whole"});
  agent->push(ev::TextDelta{"native-1", "m1", "Half a sen"});
  agent->push(ev::ToolStarted{"native-1", "t1", "Bash", dovek_formats::json::Value(dovek_formats::json::Object{})});
  auto got = frames(5);
  ASSERT_EQ(kinds_of(got).size(), 5u);
  EXPECT_EQ(got[1].notification()->turn_event_notification()->event->assistant_text()->text, "Whole");
  // The session closes with the turn running: the turn ends interrupted.
  close();
  got = frames(3);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnEvent", "TurnEvent", "TurnCompleted"}));
  // The tool still open is ended by the session itself, before the turn's end is sent, so a client
  // isn't left with a running tool.
  EXPECT_EQ(got[1].notification()->turn_event_notification()->event->tool_call_end()->content,
            "Execution interrupted.");
  // An interrupted turn has no frame kind of its own: it is a TurnCompleted with cancelled set.
  EXPECT_TRUE(got[2].notification()->turn_completed()->cancelled);
  const auto text = transcript();
  EXPECT_EQ(count(text, "Half a sen"), 1u);
  EXPECT_EQ(count(text, R"("outcome":"interrupted")"), 1u);
  EXPECT_EQ(count(text, "Execution interrupted."), 1u);
  EXPECT_TRUE(session->disconnected());
  // Only a lower bound is checked, so shutting the agent down more than once is allowed.
  EXPECT_GE(agent->shut_downs.load(), 1);
}

// A refusal by the agent is not an error of the start call. The id is still returned, and the
// failure follows as a TurnFailed frame after TurnStarted and as a failed outcome in the
// transcript.
TEST_F(ExternalSessionTest, ARefusedStartStillGivesTheTurnAndFailsIt) {
  open(ExternalAgent::Pi);
  attach();
  agent->refuse_turns = true;
  EXPECT_EQ(start(), kInputId);
  auto got = frames(2);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted", "TurnFailed"}));
  EXPECT_EQ(got[1].notification()->turn_failed()->error, "A native turn is already active");
  EXPECT_EQ(count(transcript(), R"("outcome":"failed")"), 1u);
  close();
}

TEST_F(ExternalSessionTest, APiEchoRecordsTheNativeTurnUnderItsTimestamp) {
  open(ExternalAgent::Pi);
  attach();
  start();
  // The event still finds its turn by "native-1", but the id saved is the timestamp,
  // 1766000000123. The single native_turn record shows that the turn wasn't also recorded at its
  // start under the other id.
  agent->push(ev::UserMessageRecorded{"native-1", 1'766'000'000'123});
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  (void)frames(2);
  const auto text = transcript();
  EXPECT_EQ(count(text, R"("event":"native_turn")"), 1u);
  EXPECT_EQ(count(text, R"("native_id":"1766000000123")"), 1u);
  close();
}

TEST_F(ExternalSessionTest, AnAgentThatDiesFailsTheTurnAndDisconnects) {
  open(ExternalAgent::Codex);
  attach();
  start();
  agent->push(ev::ToolStarted{"native-1", "t1", "shell", dovek_formats::json::Value(dovek_formats::json::Object{})});
  agent->die();
  auto got = frames(4);
  // Only one tool event was pushed; the second TurnEvent comes from the session as it winds up the
  // failed turn.
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted", "TurnEvent", "TurnEvent", "TurnFailed"}));
  EXPECT_EQ(got[3].notification()->turn_failed()->error, "Native agent protocol is unavailable");
  // The shutdown may come later than the TurnFailed frame, so it is waited for and not read at
  // once.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return agent->shut_downs.load() >= 1; }));
  EXPECT_TRUE(session->disconnected());
  // Unlike a completed turn, a failed one leaves no open tool behind that would count as work.
  EXPECT_FALSE(session->is_working());
  close();
}

TEST_F(ExternalSessionTest, AMessageOverFourMebibytesFailsTheTurn) {
  open(ExternalAgent::Claude);
  attach();
  start();
  // Sixteen pieces make exactly the limit; one byte more is refused and not sent.
  const std::string piece(262'144, 'a');
  // 16 times 262,144 is 4,194,304 bytes, exactly 4 MiB, and each piece still gets its own frame.
  for (int i = 0; i < 16; ++i) agent->push(ev::TextDelta{"native-1", "m1", piece});
  agent->push(ev::TextDelta{"native-1", "m1", "b"});
  // TurnStarted, sixteen text events, the reply_images event that closes the message, and
  // TurnFailed make 19. The extra "b" has no frame.
  auto got = frames(19);
  ASSERT_EQ(got.size(), 19u);
  EXPECT_NE(got[17].notification()->turn_event_notification()->event->reply_images(), nullptr);
  EXPECT_EQ(got[18].notification()->turn_failed()->error, "External agent output exceeded the session limit");
  EXPECT_TRUE(session->disconnected());
  const auto text = transcript();
  // The text received up to the limit is kept, in one record, although the turn fails.
  EXPECT_EQ(count(text, R"("event":"text")"), 1u);
  EXPECT_EQ(count(text, "External agent output exceeded the session limit"), 1u);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return agent->shut_downs.load() >= 1; }));
  close();
}

// The agent's events wait while a turn starts, its wait for the agent included: an end the agent
// sends before it has answered the start is handled once the turn is bound to its native id.
TEST_F(ExternalSessionTest, EventsWaitUntilTheTurnStartHasEnded) {
  open(ExternalAgent::Codex);
  attach();
  // The fake agent takes the input but doesn't answer the start until a value arrives here. The
  // gate must be in place before the turn is started.
  agent->start_gate = std::make_shared<dovek_async::Queue<bool>>(1);
  auto starting = dovek_async::spawn(rt.executor(), begin(session, input("Fix the build", kInputId)));
  // Once the agent holds the input, the start is known to be under way, so the event pushed next
  // really does arrive in the middle of it.
  ASSERT_TRUE(
      dovek_testing::wait_until([&] { return agent->read([](const FakeAgent& a) { return a.inputs.size() == 1; }); }));
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // Gives a wrongly early handling time to show itself. A slow machine can make this miss such a
  // fault, but can't make a correct session fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(session->turn_running());
  ASSERT_TRUE(agent->start_gate->send_blocking(true));
  EXPECT_EQ(starting.wait(), kInputId);
  EXPECT_EQ(kinds_of(frames(2)), (std::vector<std::string>{"TurnStarted", "TurnCompleted"}));
  EXPECT_FALSE(session->turn_running());
  close();
}

TEST_F(ExternalSessionTest, ACompletedTurnAfterAnInterruptIsInterrupted) {
  open(ExternalAgent::Codex);
  attach();
  start();
  // Marks the turn as cancelled without telling the agent. This needs a running turn, which
  // start() has made sure of, and it is done before the agent's end is pushed.
  dovek_async::block_on(rt.executor(), session->with_state([](ExternalState& s) { s.turn->cancel.cancel(); }));
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  auto got = frames(2);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted", "TurnCompleted"}));
  // The agent said Completed, but the earlier cancel decides: both the frame and the transcript
  // call the turn interrupted.
  EXPECT_TRUE(got[1].notification()->turn_completed()->cancelled);
  EXPECT_EQ(count(transcript(), R"("outcome":"interrupted")"), 1u);
  close();
}

// A turn that completes leaves the tools it never closed open: the session still works, but no
// turn runs.
TEST_F(ExternalSessionTest, AToolLeftOpenByACompletedTurnIsWorkButNoTurn) {
  open(ExternalAgent::Codex);
  attach();
  start();
  agent->push(ev::ToolStarted{"native-1", "t1", "shell", dovek_formats::json::Value(dovek_formats::json::Object{})});
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // There is no tool end between the tool's start and TurnCompleted, in contrast to an interrupted
  // turn.
  ASSERT_EQ(kinds_of(frames(3)), (std::vector<std::string>{"TurnStarted", "TurnEvent", "TurnCompleted"}));
  EXPECT_FALSE(session->turn_running());
  EXPECT_TRUE(session->is_working());
  auto report = dovek_testing::block_on_value(rt.executor(), session->working_report());
  ASSERT_TRUE(report.has_value());
  // The open tool is reported as work of kind Turn, though turn_running is false, so the two
  // answers must not be taken for the same thing.
  EXPECT_EQ(report->kinds, (std::vector<v1::WorkKind>{v1::WorkKind::Turn}));
  // A later turn's start is not refused as if one ran.
  EXPECT_EQ(start("Go on", "7a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d"), "7a2b3c4d-5e6f-4a0b-9c1d-2e3f4a5b6c7d");
  close();
}

// The listener holds no session: once the last holder lets the session go, the listener that
// waits on the agent's stream ends too, and lets go of the agent.
TEST_F(ExternalSessionTest, DroppingTheLastHolderEndsTheListener) {
  open(ExternalAgent::Codex);
  // The session's agent and the listener's.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return agent.use_count() == 3; })) << agent.use_count();
  // Dropped without close(), so that letting go of the session is the only thing that can end the
  // listener. The one use left afterwards is the fixture's own pointer.
  session.reset();
  EXPECT_TRUE(dovek_testing::wait_until([&] { return agent.use_count() == 1; })) << agent.use_count();
}

TEST_F(ExternalSessionTest, TheWorkingReportAndTheIdleMark) {
  open(ExternalAgent::Codex);
  auto report = dovek_testing::block_on_value(rt.executor(), session->working_report());
  EXPECT_FALSE(report.has_value());
  // Preparing an input counts as a running turn before one is started. While it is open, a second
  // preparation gets no token, even under the same id.
  auto token = dovek_testing::block_on_value(rt.executor(), session->begin_preparation(kInputId));
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(dovek_testing::block_on_value(rt.executor(), session->begin_preparation(kInputId)).has_value());
  EXPECT_TRUE(session->turn_running());
  report = dovek_testing::block_on_value(rt.executor(), session->working_report());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kinds, (std::vector<v1::WorkKind>{v1::WorkKind::Turn}));
  // A cancel that names another id changes nothing and gives false; without an id it applies to
  // whichever preparation is open.
  EXPECT_FALSE(dovek_testing::block_on_value(rt.executor(), session->cancel_preparation(std::string("another"))));
  EXPECT_TRUE(dovek_testing::block_on_value(rt.executor(), session->cancel_preparation(std::nullopt)));
  EXPECT_TRUE(token->is_cancelled());
  // Gives no result to wait on, so the empty call below queues up behind it on the loop before
  // is_working is checked.
  session->end_preparation();
  // Once what was asked of the session's loop before has run.
  dovek_testing::block_on_value(rt.executor(), session->loop().call([] { return true; }));
  EXPECT_FALSE(session->is_working());

  auto idle_since = [&] { return *dovek_async::spawn(rt.executor(), session->idle_since()).wait(); };
  const auto before = idle_since();
  attach();
  TestClient other(rt.executor());
  (void)dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *session, 2, other.outbound(),
                                                            Watcher{.name = "Desktop", .native = true});
  // Both watchers leave, so the session is unwatched again when the mark is read for the second
  // time.
  dovek_app_server::server_testing::unsubscribe_on_loop(rt.executor(), *session, 1);
  dovek_app_server::server_testing::unsubscribe_on_loop(rt.executor(), *session, 2);
  // Equal is accepted because the clock may not have moved on between the readings. This catches a
  // mark that goes backwards, but not one that stays where it was.
  EXPECT_GE(idle_since(), before);
  close();
}

// Makes a stored attachment whose path follows from its hash: "aa" gives "aa.bin". The size is a
// fixed 3, which the tests look for in the references.
dovek_session_store::format::PersistedImage stored(std::string mime, std::optional<std::string> name, std::string sha) {
  // Initializers run in the order written, so path reads sha before sha256 moves it away. Swapping
  // the two would leave the path without its hash.
  return {.mime = std::move(mime),
          .path = sha + ".bin",
          .byte_size = 3,
          .sha256 = std::move(sha),
          .detail = std::nullopt,
          .name = std::move(name)};
}

// The references name the message's line and each attachment's place in it; one without a name
// is called by its kind.
TEST_F(ExternalSessionTest, TheTurnStartShowsTheAttachmentsByTheirPlaceInTheTranscript) {
  open(ExternalAgent::Claude, /*can_edit=*/true, /*materialized=*/true);
  attach();
  // The size before the turn is the offset at which the next record will begin, so it has to be
  // read before start().
  const uint64_t before = transcript().size();
  ASSERT_GT(before, 0u);
  EXPECT_EQ(start("Look", kInputId,
                  {stored("image/webp", std::nullopt, "aa"), stored("application/pdf", std::nullopt, "bb"),
                   stored("image/svg+xml", std::nullopt, "cc"), stored("image/png", "shot.png", "dd")}),
            kInputId);
  auto got = frames(1);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted"}));
  const auto& files = got[0].notification()->turn_started()->user_message()->attachments;
  ASSERT_EQ(files.size(), 4u);
  // Without a name, image/webp is called "image", but image/svg+xml is called "document" like the
  // PDF, so the "image/" prefix alone doesn't decide. A given name is used as it is.
  const std::vector<std::string> names = {"image", "document", "document", "shot.png"};
  for (uint32_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].name, names[i]);
    EXPECT_EQ(files[i].size, 3u);
    ASSERT_TRUE(files[i].source.has_value());
    // All four references share one record, a byte offset into the file and not a line number;
    // only the index tells them apart.
    EXPECT_EQ(files[i].source->record, before);
    EXPECT_EQ(files[i].source->index, i);
  }
  EXPECT_EQ(files[1].media_type, "application/pdf");
  EXPECT_EQ(files[3].source->sha256, "dd");
  // The record named is the user's message.
  const auto text = transcript();
  // Cuts out the one record that starts at that offset, up to its newline, to show that the offset
  // leads to the user's message.
  const auto line = text.substr(before, text.find('\n', before) - before);
  EXPECT_NE(line.find(R"("kind":"user")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("text":"Look")"), std::string::npos) << line;
  close();
}

TEST_F(ExternalSessionTest, BeforeTheTranscriptExistsTheReferencesHaveNoPosition) {
  using dovek_app_server::backend::external::attachment_references;
  // With no position given, the record is 0 and the references are still made. An empty list gives
  // an empty result and not an error.
  auto none = attachment_references({stored("image/gif", std::nullopt, "aa")}, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)[0].source->record, 0u);
  EXPECT_EQ((*none)[0].name, "image");
  EXPECT_TRUE(attachment_references({}, 7)->empty());

  // Opened without materialized, so nothing is saved when the first turn starts, and the
  // references it shows carry record 0.
  open(ExternalAgent::Codex);
  attach();
  EXPECT_EQ(start("Look", kInputId, {stored("image/jpeg", std::nullopt, "aa")}), kInputId);
  auto got = frames(1);
  ASSERT_EQ(kinds_of(got), (std::vector<std::string>{"TurnStarted"}));
  const auto& files = got[0].notification()->turn_started()->user_message()->attachments;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].source->record, 0u);
  // The missing position concerns only the frame: the attachment itself is saved with the message.
  EXPECT_EQ(count(transcript(), R"("sha256":"aa")"), 1u);
  close();
}

TEST_F(ExternalSessionTest, TheBackstopLeavesAnEndedTurnAlone) {
  open(ExternalAgent::Codex);
  attach();
  start();
  // Taking both frames afterwards makes sure the turn has ended before the stop is asked for.
  agent->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Interrupted});
  (void)frames(2);
  // The id names a turn that is no longer current, so the stop does nothing and the session stays
  // connected for later turns.
  dovek_async::block_on(rt.executor(), session->stop_if_current(kInputId));
  EXPECT_FALSE(session->disconnected());
  close();
}

}  // namespace

}  // namespace dovek_app_server::backend::external
