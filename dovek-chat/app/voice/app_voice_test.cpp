/*
 * Runs an App against a fake voice helper and checks what a call does to the transcript, the input
 * queue, the composer, the viewport height and the background items. What the helper sends arrives
 * as events on the App's channel, and a test applies them by draining that channel with
 * apply_pending. Keys go the other way, through the idle key handler, and the helper's log shows
 * which requests reached it. The last test needs no App and checks the text taken from different
 * turn causes.
 */
#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/side/side_host.h"
#include "dovek-chat/app/voice/voice_helper_testing.h"
#include "dovek-chat/app/voice/voice_host.h"
#include "dovek-chat/app/watch/take_up.h"

namespace dovek_chat::app::voice {
namespace {

using dovek_tui::voice::VoiceUpdate;
using hosting::testing_host::text_of;
namespace call = dovek_voice::call;
using V = std::vector<std::string>;
namespace input = dovek_tui::custom_terminal::input;

// The App owns both ends of its channel, so a test can send through events_tx, as a client would,
// and read back through events_rx what was sent to it.
std::unique_ptr<App> make_app(dovek_async::Runtime& rt) {
  auto [tx, rx] = event::channel();
  return std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
}

struct AppVoiceTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null{};
  Terminal term = Terminal::fixed(null.fd, {.width = 60, .height = 30});
  std::unique_ptr<App> app = make_app(rt);
  voice::testing_voice::FakeVoiceHelper helper;
  voice::testing_voice::SignedInVoice signed_in{helper, rt.blocking_executor()};

  // Members are destroyed in reverse order, which would take signed_in and helper away before the
  // App. Resetting the App first ends it while the service and the helper behind its call still
  // exist.
  ~AppVoiceTest() override { app.reset(); }

  // Starts a call through the same host function as the slash command, with an empty argument. A
  // failed ASSERT leaves only this function, not the test that called it.
  void start_call() {
    std::optional<IoResult> r;
    dovek_async::block_on(
        rt.executor(),
        dovek_async::into(voice::voice_host::run(app->voice(), *app, app->events_tx, term, "", *signed_in.service), r));
    // The first half checks that the coroutine delivered a result at all, the second that the
    // result is no error.
    ASSERT_TRUE(r && *r);
    ASSERT_TRUE(app->voice().call());
  }
  // Applies what reached the App's channel, as the idle loop does; the lines it committed.
  V apply_pending() {
    // Taken before draining, so that lines committed by earlier steps are not returned again.
    const size_t before = app->conversation().transcript().lines.size();
    while (auto ev = app->events_rx.try_recv()) EXPECT_TRUE(app->handle_idle_app_event(std::move(*ev), term));
    V out;
    // Lines that are empty or hold only spaces are skipped, so expected lists name just the lines
    // with text and not the spacing between them.
    for (size_t i = before; i < app->conversation().transcript().lines.size(); ++i)
      if (auto t = text_of(app->conversation().transcript().lines[i]); t.find_first_not_of(' ') != std::string::npos)
        out.push_back(t);
    return out;
  }
  IdleOutcome key(input::Key k) { return app->handle_idle_terminal_event(input::Event{k}); }
};

// Each event of the running call, sent by the voice helper, in order.
TEST_F(AppVoiceTest, TheRunningCallsUpdatesReachTheTranscriptAndTheQueue) {
  start_call();
  // Kept because the queued task must carry this number, and because number + 1 below stands for a
  // call that is not running.
  const uint64_t number = app->voice().call()->number;
  struct Step {
    std::string name;
    call::VoiceEvent event;
    V lines;
  };
  // Speech and replies are expected trimmed, and blank ones commit nothing. The task has no line
  // either: it goes to the input queue, which is checked after the loop.
  const Step steps[] = {
      {"ready", call::Ready{}, {}},
      {"spoken", call::UserTranscript{"  run the tests \n"}, {"\u2192 run the tests"}},
      {"blank spoken", call::UserTranscript{" \t "}, {}},
      {"reply", call::AgentTranscript{" On it. "}, {"voice: On it."}},
      {"blank reply", call::AgentTranscript{"   "}, {}},
      {"task", call::TaskRequested{.task_id = "t7", .request = "fix the build"}, {}},
  };
  // Each event is applied before the next is sent, so a wrong line is reported under the name of
  // the step that caused it.
  for (const auto& s : steps) {
    helper.send(s.event);
    EXPECT_EQ(apply_pending(), s.lines) << s.name;
  }
  EXPECT_EQ(app->voice().call()->strip.phase, 1);
  // Fatal, since front() below needs an item. Exactly one also shows that the spoken transcripts
  // were not queued as input.
  ASSERT_EQ(app->input_area().queue().size(), 1u);
  const auto* task = std::get_if<turn::queue::queued::Voice>(&app->input_area().queue().items().front());
  ASSERT_NE(task, nullptr);
  // The number ties the task to its call: run_request drops a task whose call is no longer the
  // running one.
  EXPECT_EQ(task->call, number);
  EXPECT_EQ(task->text, "fix the build");
  EXPECT_EQ(task->task_id, "t7");

  // Another call's updates change nothing, its end included.
  ASSERT_TRUE(app->events_tx.send(event::VoiceEvent{.call = number + 1, .update = {VoiceUpdate::Ended{"gone"}}}));
  ASSERT_TRUE(app->events_tx.send(
      event::VoiceEvent{.call = number + 1, .update = {VoiceUpdate::UserTranscript{"not this one"}}}));
  EXPECT_EQ(apply_pending(), V{});
  ASSERT_TRUE(app->voice().call());

  helper.send(call::Ended{{call::EndCause::Kind::TimeLimit, ""}});
  EXPECT_EQ(apply_pending(), V{"Voice ended: the session reached its time limit. `/voice` starts another."});
  EXPECT_FALSE(app->voice().call());
  // Once the call is gone, its late events are dropped.
  helper.send(call::AgentTranscript{"late"});
  EXPECT_EQ(apply_pending(), V{});
}

// What a call says before its start has returned is kept for it and comes out in order, its end
// included.
TEST_F(AppVoiceTest, UpdatesOfACallBeforeItsStartReturnedReachIt) {
  // Set before the start, so both events are sent while it is under way. start_call still finds a
  // call, although its end was already sent, because the end takes effect only when apply_pending
  // handles it.
  helper.early = {call::AgentTranscript{"Hello."}, call::Ended{{call::EndCause::Kind::NotInPlan, ""}}};
  start_call();
  EXPECT_EQ(apply_pending(), (V{"voice: Hello.", "Voice ended: it is not included in your organization's plan."}));
  EXPECT_FALSE(app->voice().call());
}

TEST_F(AppVoiceTest, AnEndWithoutAMessageDropsTheCallSilently) {
  start_call();
  // Unlike the time limit above, this cause has no line for the transcript, yet the call must be
  // dropped just the same.
  helper.send(call::Ended{{call::EndCause::Kind::ClientEnded, ""}});
  EXPECT_EQ(apply_pending(), V{});
  EXPECT_FALSE(app->voice().call());
}

TEST_F(AppVoiceTest, F9MutesAndOtherKeysInterruptTheSpeakingAssistantOnce) {
  const input::Key f9{.code = input::KeyCode::F, .ch = 0, .number = 9, .modifiers = 0};
  const input::Key a{.code = input::KeyCode::Char, .ch = U'a', .number = 0, .modifiers = 0};
  // Without a call F9 is no voice key, and typing interrupts nothing.
  key(a);
  EXPECT_TRUE(helper.log().empty());
  // The key pressed without a call was typed into the composer. Clearing it lets the buffer checks
  // below count just the keys pressed during the call.
  app->input_area().composer().set_buffer("");

  start_call();
  // F9 toggles: the first press mutes, the second unmutes. The helper hears of each press, and
  // nothing is typed.
  EXPECT_TRUE(std::holds_alternative<idle::Continue>(key(f9)));
  EXPECT_TRUE(app->voice().call()->muted);
  EXPECT_TRUE(std::holds_alternative<idle::Continue>(key(f9)));
  EXPECT_FALSE(app->voice().call()->muted);
  EXPECT_EQ(helper.log(), (V{"start", "mute", "unmute"}));
  EXPECT_EQ(app->input_area().composer().buffer(), "");

  // While the assistant speaks, the first key asks it to stop; the keys are typed all the same.
  helper.send(call::Levels{.input = 10, .output = 900, .speaking = true});
  // The App learns that the assistant speaks only by handling the Levels event, so it must be
  // applied before the keys are pressed.
  apply_pending();
  key(a);
  key(a);
  EXPECT_EQ(app->input_area().composer().buffer(), "aa");
  // Two keys were typed but one interrupt was sent: the second key must not repeat a request
  // already made for the same stretch of speech.
  EXPECT_EQ(helper.log(), (V{"start", "mute", "unmute", "interrupt"}));
  // It stopped, then speaks again: the next key may interrupt again.
  helper.send(call::Levels{.input = 10, .output = 0, .speaking = false});
  // Both events are applied in order by one apply_pending. The silent one in between is what
  // allows another interrupt; two speaking events in a row would not show that.
  helper.send(call::Levels{.input = 10, .output = 900, .speaking = true});
  apply_pending();
  key(a);
  EXPECT_EQ(helper.log(), (V{"start", "mute", "unmute", "interrupt", "interrupt"}));
}

TEST_F(AppVoiceTest, TheStatusRowsOfBackgroundItemsAndTheCallGrowTheViewport) {
  // Heights are compared with this one, so the test does not depend on how many rows the composer
  // and footer take. An item adds 2 rows and the call 3, so both give bare + 5, and the call alone
  // bare + 3.
  const uint16_t bare = app->target_height(60);
  app->background().update("k", "indexing");
  EXPECT_EQ(app->target_height(60), bare + 2);
  start_call();
  EXPECT_EQ(app->target_height(60), bare + 5);
  // An update without a label removes the key's entry.
  app->background().update("k", std::nullopt);
  EXPECT_EQ(app->target_height(60), bare + 3);
}

TEST_F(AppVoiceTest, AFinishedBackgroundItemTakesEveryEntryOfItsKey) {
  // Key "a" stands at the first and third place, so removing just the first match would leave
  // "three" behind. The entries that stay keep their order: "two", then "four".
  app->background() = BackgroundWork({{.key = "a", .label = "one"},
                                      {.key = "b", .label = "two"},
                                      {.key = "a", .label = "three"},
                                      {.key = "c", .label = "four"}});
  ASSERT_TRUE(app->events_tx.send(event::BackgroundDone{.key = "a", .label = {}, .message = "indexed 40 files"}));
  EXPECT_EQ(apply_pending(), V{"indexed 40 files"});
  ASSERT_EQ(app->background().items().size(), 2u);
  EXPECT_EQ(app->background().items()[0].label, "two");
  EXPECT_EQ(app->background().items()[1].label, "four");
  // During a turn alike; a label puts the key's entry back as the newest, with no message nothing
  // is committed.
  app->start_turn();
  // Handed straight to the turn's handler, because apply_pending goes through the idle one. "two"
  // is removed and "two again" appended, so "four" moves to the front.
  ASSERT_TRUE(app->handle_turn_app_event(event::BackgroundDone{.key = "b", .label = "two again", .message = {}}, term));
  ASSERT_EQ(app->background().items().size(), 2u);
  EXPECT_EQ(app->background().items()[0].label, "four");
  EXPECT_EQ(app->background().items()[1].label, "two again");
  EXPECT_EQ(apply_pending(), V{});
}

TEST_F(AppVoiceTest, ShowingTheSideConversationStopsTheMainCall) {
  // A second App plays the side conversation. It has its own channel, so what it is told can be
  // read apart from the main App's events.
  auto side = make_app(rt);
  start_call();
  // While the main conversation is the one shown, its call must go on.
  side::side_host::stop_hidden_voice(app->voice(), side.get(), /*showing_side=*/false);
  ASSERT_TRUE(app->voice().call());
  side::side_host::stop_hidden_voice(app->voice(), side.get(), /*showing_side=*/true);
  EXPECT_FALSE(app->voice().call());
  EXPECT_EQ(helper.log(), (V{"start", "stop"}));
  // The notice goes to the side conversation's channel, as that is the one on screen when the main
  // call stops.
  auto told = side->events_rx.try_recv();
  ASSERT_TRUE(told);
  const auto* n = std::get_if<event::NoticeText>(&*told);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->text, side::side_host::kVoiceStopped);
  // Nothing more to stop, nothing more to say.
  side::side_host::stop_hidden_voice(app->voice(), side.get(), /*showing_side=*/true);
  // The second stop finds no call, so a repeated switch does not repeat the notice.
  EXPECT_FALSE(side->events_rx.try_recv());
  side.reset();
}

// Where a cause holds several strings, the expected text is what was asked, not who asked: "please
// rebase" rather than "s2", "run the audit" rather than "nightly". Causes without such a text give
// an empty string.
TEST(WatchedTurnText, TheTextATurnStartedFrom) {
  namespace c = dovek_chat::app::event::cause;
  const struct {
    event::TurnCause cause;
    std::string text;
  } cases[] = {
      {c::UserMessage{"review my diff", {}}, "review my diff"},
      {c::Peer{"s2", "please rebase", c::PeerKind::Request}, "please rebase"},
      {c::Automation{"nightly", "run the audit"}, "run the audit"},
      {c::ShellCommand{"make test"}, "make test"},
      {c::Goal{}, ""},
      {c::CloudTaskResult{"t", c::CloudKind::Megaplan}, ""},
      {c::Unknown{}, ""},
  };
  // The variant's index is printed on failure, as the cases have no names.
  for (const auto& k : cases) EXPECT_EQ(watch::first_text(k.cause), k.text) << k.cause.index();
}

}  // namespace
}  // namespace dovek_chat::app::voice
