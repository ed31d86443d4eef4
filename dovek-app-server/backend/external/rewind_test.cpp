/*
 * These tests run an external session against a fake agent and a real transcript file in a
 * temporary home, then check that an edit leaves the two in agreement. A typical test opens a
 * session, plays turns by pushing agent events, takes a snapshot of the transcript's records,
 * edits a message, and compares the new records, the stored overlay and the calls the fake agent
 * noted. The session works asynchronously, so a step that depends on a pushed event first waits
 * for the session's state to show it. Smaller tests call the parsing and recovery functions
 * directly.
 */
#include "dovek-app-server/backend/external/rewind.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/backend/external/agent_testing.h"
#include "dovek-app-server/backend/external/session.h"
#include "dovek-app-server/backend/external/settings.h"
#include "dovek-app-server/backend/external/turns.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/live/prepare.h"
#include "dovek-app-server/subscribe_testing.h"
#include "formats/time.h"
#include "session-store/format/line.h"
#include "session-store/read.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::backend::external {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_harness::event;
namespace ext = dovek_app_server::backend::external;
namespace fmt = dovek_session_store::format;
namespace overlay = dovek_session_store::overlay;
using ext::AgentError;
using ext::ExternalAgent;
using ext::PermissionMode;
using ext::agent_testing::FakeAgent;
using fmt::ItemKind;
using fmt::Record;

using dovek_app_server::backend::external::agent_testing::kA;
using dovek_app_server::backend::external::agent_testing::kB;
using dovek_app_server::backend::external::agent_testing::kC;
using dovek_app_server::backend::external::agent_testing::NoImports;

// In milliseconds since the epoch, the unit of the turn's time window, so that a test can check
// that a moment it noted falls inside that window.
uint64_t now_ms() { return static_cast<uint64_t>(dovek_formats::Timestamp::now().unix_ms()); }

// A test may call `open` more than once; each call replaces `agent` and `session`, so the previous
// session is closed first. `rt` is declared before the members that use its executors and is
// therefore destroyed after them.
class ExternalRewindTest : public dovek_testing::TempHomeTest {
 protected:
  // A session on `kind` whose transcript opens with the native session, as a thread start writes it.
  void open(ExternalAgent kind, PermissionMode mode = PermissionMode::Ask) {
    agent = std::make_shared<FakeAgent>(kind, "model-a", mode);
    // The session is built over the same `FakeAgent` object that the test holds, which lets the
    // test inject events and failures and read back what the session asked of it.
    session = ext::agent_testing::session_over(agent, state_root(), home(), rt.executor(), rt.blocking_executor(),
                                               /*materialized=*/true);
    ASSERT_TRUE(session);
    // The client has to be subscribed before an edit for the rewind notification to reach it.
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(
        rt.executor(), *session, 1, client.outbound(),
        dovek_app_server::subscribers::Watcher{.name = "CLI", .answers_user_input = true}));
    const auto backend = kind;
    with_state([&](ext::ExternalState& s) {
      // This identity is what `boundary` later reports as the native session of the turns that
      // follow, and what a fork is made from. Without the record the transcript would not say
      // where those turns were sent.
      ASSERT_TRUE(s.writer.append_external(Record(Record::Opened{backend, agent->identity})));
    });
  }
  // One instantiation of the session's turn for every test's step, not one per lambda.
  void with_state(std::function<void(ext::ExternalState&)> f) {
    // Blocks until the step has run, so `f` may capture the caller's locals by reference. An
    // `ASSERT_*` inside `f` leaves only `f`, not the test.
    dovek_async::block_on(rt.executor(), session->with_state(std::move(f)));
  }
  // Gives back the turn's id on success and "error: " with the message on failure, so one string
  // comparison covers both. The prompt is the same "Go" for each turn, so text alone cannot tell
  // two turns apart.
  std::string start(std::string id) {
    auto r = dovek_testing::block_on_value(
        rt.executor(), ext::start_turn(session, claims,
                                       v1::TurnStartRequest{.thread_id = session->thread_id(),
                                                            .input = v1::TurnInput{.id = id, .text = "Go"}},
                                       /*interactive=*/true));
    return r ? *r : "error: " + r.error().message;
  }
  // A turn the agent runs to its end; Pi echoes the prompt under `echoed` first.
  void turn(std::string id, std::optional<uint64_t> echoed = std::nullopt, FakeAgent* on = nullptr) {
    // After a fork the session listens to another agent, so the events have to come from the one
    // passed as `on`.
    FakeAgent& a = on ? *on : *agent;
    ASSERT_EQ(start(id), id);
    // The native id is the number of inputs the agent has taken, counted after the start: the
    // second turn on one agent is "native-2", while the first turn on a fork is "native-1" again.
    const std::string native = "native-" + std::to_string(a.read([](const FakeAgent& f) { return f.inputs.size(); }));
    // The echo goes out before the turn's end, while the turn it belongs to is still running.
    if (echoed) a.push(ev::UserMessageRecorded{native, *echoed});
    a.push(ev::TurnFinished{native, ev::TurnOutcome::Completed});
    // The end of the turn is handled on the session's side after `push` returns. Going on without
    // this wait could get the next edit or start refused because a turn is still running.
    ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  }
  // An empty string means the edit went through; otherwise the error's message is returned and its
  // code is kept in `last_code`. Without `thread` the request names the session's own thread.
  std::string edit(std::string turn, std::optional<v1::TurnInput> replacement = std::nullopt,
                   std::optional<std::string> thread = std::nullopt) {
    auto r = dovek_testing::block_on_value(
        rt.executor(),
        ext::rewind::edit_message(session, claims,
                                  v1::ThreadRewindRequest{.thread_id = thread.value_or(session->thread_id()),
                                                          .turn_id = std::move(turn),
                                                          .replacement = std::move(replacement)}));
    if (r) return "";
    // Set on failure alone: after a successful edit `last_code` still holds the code of an earlier
    // refusal.
    last_code = r.error().code;
    return r.error().message;
  }
  std::filesystem::path transcript() {
    std::filesystem::path p;
    // The writer belongs to the session's state, so its path is read in a state step and copied
    // out.
    with_state([&](ext::ExternalState& s) { p = s.writer.path(); });
    return p;
  }
  // The transcript's records after its header: "user <turn>" or the external event's name.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::istringstream in(dovek_testing::read_file(transcript()));
    for (std::string line; std::getline(in, line);) {
      auto parsed = fmt::read_line(line);
      // Lines that do not parse are left out, and so are items other than user messages and
      // external events. A list from here shows the order of the records but is not a full count
      // of the file's lines.
      if (!parsed) continue;
      if (parsed->item.kind() == ItemKind::User) out.push_back("user " + parsed->turn_id.value_or(""));
      if (const auto* e = parsed->item.get_if<ItemKind::External>()) out.emplace_back(fmt::event_name(*e));
    }
    return out;
  }
  // The last record of the transcript, as an external event.
  Record last_record() {
    std::istringstream in(dovek_testing::read_file(transcript()));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    // Requires the last line to parse and to hold an external event; a transcript that ends with a
    // user message does not fit.
    return fmt::read_line(last).value().item.get<ItemKind::External>();
  }
  // Keeps what stands before the first `end`. For {"opened", "user x", "forked"} and "user x" that
  // is {"opened"}. When `end` does not occur, `find` returns the end of the list and nothing is
  // erased.
  std::vector<std::string> until(std::vector<std::string> lines, const std::string& end) {
    lines.erase(std::find(lines.begin(), lines.end(), end), lines.end());
    return lines;
  }
  // Reads the file anew at each call, so it shows what was really saved and not what the session
  // holds in memory.
  overlay::SessionOverlay stored_overlay() { return overlay::read_overlay(transcript()).value(); }
  // The agent the session uses at this moment. Comparing it with a known fake shows whether a fork
  // took over.
  std::shared_ptr<ext::Agent> driver_now() { return dovek_testing::block_on_value(rt.executor(), session->agent()); }
  void close() { dovek_async::block_on(rt.executor(), session->close()); }

  // The blocking pool gets a single thread, so one task that holds it keeps back all other
  // blocking work.
  dovek_async::Runtime rt{2, 1};
  dovek_app_server::server_testing::TestClient client{rt.executor()};
  NoImports claims;
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<const ext::ExternalSession> session;
  v1::ErrorCode last_code = v1::ErrorCode::Unspecified;
};

// Covers the whole Codex path: the agent's revert, the cut of the transcript, the cleared overlay,
// the notification and the session's own memory of its turns.
TEST_F(ExternalRewindTest, ACodexEditRevertsTheThreadAndCutsTheTranscriptAtTheMessage) {
  open(ExternalAgent::Codex);
  turn(kA);
  turn(kB);
  {
    auto o = stored_overlay();
    // The marker names the turn about to be cut. The overlay is read, changed and written back
    // whole so that its other fields survive.
    o.unread_completed_turn_id = kB;
    ASSERT_TRUE(overlay::write_overlay(transcript(), o));
  }
  const auto before = records();
  (void)client.take();

  ASSERT_EQ(edit(kB), "");
  // `kB` was the second input, so its native turn is "native-2", and that id is what Codex is
  // asked to revert.
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.reverts; }), (std::vector<std::string>{"native-2"}));
  // What stood before the message of `kB` stays as it was. The new permission record comes after
  // the cut, because one written before it could be among the lines removed.
  auto expected = until(before, "user " + std::string(kB));
  expected.emplace_back("permission_changed");
  EXPECT_EQ(records(), expected);
  EXPECT_EQ(std::get<Record::PermissionChanged>(last_record().event).mode, "ask");
  EXPECT_FALSE(stored_overlay().codex_rewind);
  EXPECT_FALSE(stored_overlay().unread_completed_turn_id) << "it named a turn that was cut away";
  // The session keeps its own count of the saved bytes. If the cut did not lower it, the count
  // would point past the end of the shortened file.
  EXPECT_EQ(session->saved_len(), std::filesystem::file_size(transcript()));
  bool rewound = false;
  // Notifications from before the edit were dropped above, so a match here comes from the edit. If
  // there were several, the last would decide.
  for (const auto& f : client.take())
    if (const auto* n = f.notification(); n && n->thread_rewound())
      rewound = n->thread_rewound()->thread_id == session->thread_id() && n->thread_rewound()->turn_id == kB;
  EXPECT_TRUE(rewound);
  // The kept turn's native id stays known and the reverted one is forgotten.
  with_state([](ext::ExternalState& s) {
    EXPECT_EQ(s.native_turns.count("native-1"), 1u);
    EXPECT_EQ(s.native_turns.count("native-2"), 0u);
  });
  // The edited message goes again as a turn, under the id of the turn cut away.
  EXPECT_EQ(start(kB), kB);
  // No end was pushed for the turn just started, so it is still running. That is the reason given,
  // although the id of `kA` is also in use already.
  EXPECT_EQ(start(kA), "error: a turn is already running");
  close();
}

// An edit reads and changes the transcript and its saved settings on the blocking pool: with the
// pool's one thread taken, the edit waits while the session's loop goes on turning, nothing reaches
// the agent meanwhile, and the edit goes through once the pool is back.
TEST_F(ExternalRewindTest, AnEditDoesItsFileWorkOnTheBlockingPool) {
  open(ExternalAgent::Codex);
  turn(kA);
  turn(kB);
  // These are shared between the test's thread and the pool's. The held task captures them by
  // reference, so it has to finish before they go out of scope.
  std::atomic<bool> held = false, go = false;
  auto hold = dovek_async::spawn(rt.executor(), dovek_async::run_blocking(rt.blocking_executor(), [&] {
                                   held = true;
                                   // Bounded only so that a test that fails still ends.
                                   (void)dovek_testing::wait_until([&] { return go.load(); });
                                 }));
  // The edit may start only once the pool's thread is really taken; otherwise it could do its file
  // work first and the test would prove nothing.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return held.load(); }));
  // Spawned instead of waited for, since it cannot finish while the pool is held.
  auto editing = dovek_async::spawn(
      rt.executor(), ext::rewind::edit_message(
                         session, claims, v1::ThreadRewindRequest{.thread_id = session->thread_id(), .turn_id = kB}));
  // What the agent was asked once the session's loop has turned a thousand times more.
  std::atomic<bool> looked = false, reverted_meanwhile = false;
  const dovek_async::Loop loop = *session->loop().loop();
  // Each round posts the next one instead of looping in place, so the loop gets to other queued
  // work in between and the edit has a thousand chances to move on if it does not wait for the
  // pool. `rounds` is captured by value because the call that posted it has returned by the time
  // the task runs.
  std::function<void(int)> look = [&](int rounds) {
    dovek_async::post(loop, [&, rounds] {
      if (rounds > 0) return look(rounds - 1);
      // Stored before `looked` is set, so that the waiting thread finds the answer ready once it
      // sees `looked`.
      reverted_meanwhile = !agent->read([](const FakeAgent& a) { return a.reverts.empty(); });
      looked = true;
    });
  };
  look(1000);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return looked.load(); })) << "the loop was held";
  EXPECT_FALSE(reverted_meanwhile.load()) << "the edit went on without the pool";
  // Has to come before both waits: the held task ends on this flag, and the edit needs the thread
  // which that task gives back.
  go = true;
  hold.wait();
  auto edited = editing.wait();
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.reverts; }), (std::vector<std::string>{"native-2"}));
  EXPECT_FALSE(stored_overlay().codex_rewind);
  close();
}

// An invalid frame leaves open whether Codex reverted the thread, so the intent must outlive the
// session. A rejection says that nothing was reverted, so the intent goes and the session carries
// on.
TEST_F(ExternalRewindTest, ACodexRevertThatFailsKeepsTheIntentUnlessCodexRefusedIt) {
  struct Case {
    AgentError failure;
    std::string shown;
    bool intent_kept;
  };
  for (const auto& c : {Case{AgentError(AgentError::Kind::InvalidFrame),
                             "Native agent returned an invalid or oversized protocol frame", true},
                        Case{AgentError::codex_rejected(-32600), "Codex rejected the request (code -32600)", false}}) {
    open(ExternalAgent::Codex);
    turn(kA);
    turn(kB);
    const auto before = records();
    agent->revert_error = c.failure;
    EXPECT_EQ(edit(kB), "Codex could not rewind this conversation: " + c.shown);
    EXPECT_EQ(last_code, v1::ErrorCode::Internal);
    // Unchanged in both cases, because the transcript is cut only after Codex has confirmed the
    // revert.
    EXPECT_EQ(records(), before);
    const auto intent = stored_overlay().codex_rewind;
    EXPECT_EQ(intent.has_value(), c.intent_kept) << c.shown;
    if (intent) {
      // Reopening needs all three values: the message to cut at, the native turn Codex was asked
      // to revert, and the permission to record again.
      EXPECT_EQ(*intent, (overlay::CodexRewind{.turn_id = kB, .native_turn = "native-2", .permission = "ask"}));
      // Nobody knows what Codex did: the session is closed and its reopening settles the edit.
      EXPECT_TRUE(dovek_testing::wait_until([&] { return agent->shut_downs.load() > 0; }));
      EXPECT_TRUE(session->disconnected());
    } else {
      EXPECT_FALSE(session->disconnected());
      // A new turn is accepted, which shows that the refused edit left the session usable.
      EXPECT_EQ(start(kC), kC);
    }
    close();
  }
}

// Works through the refusals one by one on a single session, changing one condition at a time, and
// checks at the end that none of them reached the agent or left an intent behind.
TEST_F(ExternalRewindTest, EditsAreRefusedBeforeAnythingChanges) {
  open(ExternalAgent::Codex);
  turn(kA);
  const auto before = records();
  EXPECT_EQ(edit(kA, std::nullopt, "other"), "Session does not match");
  // The replacement's id is checked against the conversation as it stands before the cut, so even
  // the id of the message being edited counts as used.
  EXPECT_EQ(edit(kA, v1::TurnInput{.id = kA, .text = "Again"}), "input id has already been used");
  EXPECT_EQ(last_code, v1::ErrorCode::Conflict);
  EXPECT_EQ(edit(kC), "That message is no longer in the conversation");
  EXPECT_EQ(last_code, v1::ErrorCode::NotFound);
  ASSERT_EQ(start(kB), kB);
  EXPECT_EQ(edit(kA), "Edit once the agent is connected and its work has finished");
  EXPECT_EQ(last_code, v1::ErrorCode::Conflict);
  // A tool the finished turn left open is work still going on.
  agent->push(ev::ToolStarted{"native-2", "t1", "shell", dovek_formats::json::Value(dovek_formats::json::Object{})});
  agent->push(ev::TurnFinished{"native-2", ev::TurnOutcome::Completed});
  // Waits for the turn alone. With tool "t1" still open, `turn_running` turns false while
  // `is_working` stays true, and it is the latter that blocks the edit.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  EXPECT_EQ(edit(kA), "Edit once the agent is connected and its work has finished");
  agent->push(ev::ToolCompleted{"native-2", "t1", "shell", "done", true});
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->is_working(); }));
  agent->can_edit_ = false;
  EXPECT_EQ(edit(kA), "This Codex session does not support editing");
  agent->can_edit_ = true;
  // A turn Codex never took has no Codex turn to revert before.
  agent->refuse_turns = true;
  // The start still returns the turn's id and the message is in the transcript, but no native turn
  // was recorded for it. The edit therefore finds the message and fails on the missing Codex turn.
  ASSERT_EQ(start(kC), kC);
  EXPECT_EQ(edit(kC), "The original Codex turn could not be identified");
  EXPECT_EQ(last_code, v1::ErrorCode::InvalidParams);
  EXPECT_TRUE(agent->read([](const FakeAgent& a) { return a.reverts.empty(); }));
  EXPECT_FALSE(stored_overlay().codex_rewind);
  // The turns of `kB` and `kC` were added in the meantime, so only the part before `kB` is
  // compared with the snapshot.
  EXPECT_EQ(until(records(), "user " + std::string(kB)), before);
  session->mark_disconnected();
  EXPECT_EQ(edit(kA), "Edit once the agent is connected and its work has finished");
  close();
}

// Edits twice in a row, so the second fork is made by an agent that is itself a fork.
TEST_F(ExternalRewindTest, AClaudeCodeEditGoesOnInAForkMadeBeforeTheMessage) {
  open(ExternalAgent::Claude);
  auto fresh = std::make_shared<FakeAgent>(ExternalAgent::Claude, "model-a");
  fresh->identity = "forked-session";
  agent->fork_result = fresh;
  // Sets an effort before the turns so that the test can see it carried over: the fork has to be
  // given "high" again.
  ASSERT_TRUE(dovek_testing::block_on_value(
      rt.executor(),
      ext::permissions::update_native_settings(
          session, v1::ThreadSettingsUpdateRequest{.thread_id = session->thread_id(),
                                                   .effort = v1::EffortSetting{.effort = v1::Effort::High}})));
  turn(kA);
  turn(kB);
  const auto before = records();

  ASSERT_EQ(edit(kB), "");
  const auto forks = agent->read([](const FakeAgent& a) { return a.forks; });
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].identity, "native-session");
  // For Claude Code the message to fork before is named by the native id recorded for the turn, so
  // no lookup by time or text is needed.
  EXPECT_EQ(forks[0].message, "native-2");
  EXPECT_EQ(forks[0].model, "model-a");
  EXPECT_EQ(forks[0].permission, PermissionMode::Ask);
  EXPECT_EQ(forks[0].cwd, home());
  // A single record follows the cut. It carries the permission itself, so no separate
  // `permission_changed` is written as it is for Codex.
  auto expected = until(before, "user " + std::string(kB));
  expected.emplace_back("forked");
  EXPECT_EQ(records(), expected);
  EXPECT_EQ(std::get<Record::Forked>(last_record().event),
            (Record::Forked{
                .native_id = "forked-session", .source = "native-session", .target = "native-2", .permission = "ask"}));
  EXPECT_EQ(driver_now(), fresh);
  // The replaced agent is shut down exactly once, so it does not stay running beside the fork.
  EXPECT_EQ(agent->shut_downs.load(), 1);
  EXPECT_EQ(fresh->read([](const FakeAgent& a) { return a.model_changes; }),
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"model-a", "high"}}));
  // Native ids belong to one agent. The fork numbers its turns from "native-1" again, and a
  // leftover entry would be taken for one of its own.
  with_state([](ext::ExternalState& s) { EXPECT_TRUE(s.native_turns.empty()); });

  // The old agent's turn is not the new one's; the next turn runs on the fork.
  fresh->push(ev::TurnFinished{"native-1", ev::TurnOutcome::Completed});
  // This turn is also "native-1", being the first input of `fresh`. The completion pushed just
  // before must not have marked that id as finished.
  turn(kC, std::nullopt, fresh.get());
  EXPECT_EQ(agent->read([](const FakeAgent& a) { return a.inputs.size(); }), 2u);
  EXPECT_EQ(fresh->read([](const FakeAgent& a) { return a.inputs.size(); }), 1u);

  // The first message: only the native session the transcript began with is kept.
  auto third = std::make_shared<FakeAgent>(ExternalAgent::Claude, "model-a");
  fresh->fork_result = third;
  ASSERT_EQ(edit(kA), "");
  // The first `forked` record came after the message of `kA`, so this cut removes it and the one
  // seen here is new.
  EXPECT_EQ(records(), (std::vector<std::string>{"opened", "forked"}));
  EXPECT_EQ(fresh->read([](const FakeAgent& a) { return a.forks.at(0).message; }), "native-1");
  EXPECT_EQ(driver_now(), third);
  close();
}

// Pi's messages are looked up in its session file, by exact time when Pi echoed the prompt and
// otherwise by text within the turn's time span. Three identical prompts make the time the
// deciding part.
TEST_F(ExternalRewindTest, APiEditFindsThePromptInPisSessionFile) {
  open(ExternalAgent::Pi, PermissionMode::FullAccess);
  auto fresh = std::make_shared<FakeAgent>(ExternalAgent::Pi, "model-a", PermissionMode::FullAccess);
  fresh->identity = "pi-forked";
  turn(kA, 1111);
  turn(kB, 2222);
  // A turn whose prompt Pi never echoed: found by its text within the turn's time.
  ASSERT_EQ(start(kC), kC);
  // Taken between the start and the end of the turn, so it lies inside the span that the lookup
  // has to search.
  const uint64_t asked = now_ms();
  agent->push(ev::TurnFinished{"native-3", ev::TurnOutcome::Completed});
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }));
  agent->entries = {{"entry-1", 1111, "Go"}, {"entry-2", 2222, "Go"}, {"entry-3", asked, "Go"}};
  const auto before = records();

  agent->fork_error = AgentError(AgentError::Kind::PiRejected);
  EXPECT_EQ(edit(kB),
            "Could not fork the selected message: Pi rejected the request; check its native login and "
            "configuration");
  // A failed fork leaves the transcript, the agent and the connection as they were, unlike a Codex
  // revert whose outcome is unknown.
  EXPECT_EQ(records(), before);
  EXPECT_EQ(driver_now(), agent);
  EXPECT_FALSE(session->disconnected());

  agent->fork_error.reset();
  agent->fork_result = fresh;
  ASSERT_EQ(edit(kC), "");
  auto lookups = agent->read([](const FakeAgent& a) { return a.entry_lookups; });
  // One lookup comes from the failed edit of `kB` and one from the edit of `kC`.
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].identity, "native-session");
  // Pi echoed `kB` at 2222, so the window is that single millisecond and no prompt is needed to
  // narrow it.
  EXPECT_EQ(lookups[0].window, (std::pair<uint64_t, uint64_t>{2222, 2222}));
  EXPECT_FALSE(lookups[0].prompt);
  EXPECT_EQ(lookups[1].prompt, std::optional<std::string>("Go"));
  EXPECT_LE(lookups[1].window.first, asked);
  EXPECT_GE(lookups[1].window.second, asked);
  // Pi's session file is read on the blocking pool, off the session's loop.
  EXPECT_FALSE(lookups[0].on_loop || lookups[1].on_loop);
  auto forks = agent->read([](const FakeAgent& a) { return a.forks; });
  ASSERT_EQ(forks.size(), 2u);
  EXPECT_EQ(forks[1].message, "entry-3");
  EXPECT_EQ(forks[1].identity, "native-session");
  EXPECT_EQ(driver_now(), fresh);

  // An earlier turn was sent to the first native session: the fork is made from that one.
  auto again = std::make_shared<FakeAgent>(ExternalAgent::Pi, "model-a", PermissionMode::FullAccess);
  fresh->entries = agent->entries;
  fresh->fork_result = again;
  ASSERT_EQ(edit(kB), "");
  forks = fresh->read([](const FakeAgent& a) { return a.forks; });
  ASSERT_EQ(forks.size(), 1u);
  // `kB` was sent before the session moved to "pi-forked", so the source is the identity in effect
  // at that time, although `fresh` is the agent doing the fork.
  EXPECT_EQ(forks[0].identity, "native-session");
  EXPECT_EQ(forks[0].message, "entry-2");
  // The snapshot from before the first fork still serves: the `forked` record of the earlier edit
  // stood after the message of `kB` and is cut with it.
  auto expected = until(before, "user " + std::string(kB));
  expected.emplace_back("forked");
  EXPECT_EQ(records(), expected);
  close();
}

TEST(PiTurnNumbers, AreUnsignedDecimalsWithinSixtyFourBits) {
  // 18446744073709551615 is the largest 64-bit value and is accepted; one more overflows and gives
  // no number instead of wrapping. A sign without digits, a second sign and a leading space are
  // refused too.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"12", 12}, {"+3", 3},  {"0", 0},    {"18446744073709551615", UINT64_MAX}, {"-3", {}}, {"12a", {}}, {"", {}},
      {"+", {}},  {" 1", {}}, {"++1", {}}, {"18446744073709551616", {}}};
  for (const auto& [text, number] : cases) EXPECT_EQ(ext::rewind::pi_turn_number(text), number) << text;
}

// An owed fork is settled by text, a started tool or a completed turn after it. A user message, a
// native turn id, or a failed or interrupted turn leaves it owed.
TEST(OwedForks, AreThoseOfTheNewestForkUntilTheAgentWorkedAfterIt) {
  auto ext_item = [](Record::Event e) { return fmt::SessionItem::make<ItemKind::External>(Record(std::move(e))); };
  auto forked = [&](std::string source, std::string target) {
    return ext_item(Record::Forked{.native_id = "n", .source = source, .target = target, .permission = "ask"});
  };
  auto ended = [&](fmt::NativeTurnOutcome o) { return ext_item(Record::TurnEnded{o, std::nullopt}); };
  const auto opened = ext_item(Record::Opened{fmt::ExternalAgent::Claude, "s"});
  const auto user = fmt::SessionItem::make<ItemKind::User>(fmt::UserItem{});
  const auto text = ext_item(Record::Text{"i", "hi", {}});
  const auto tool = ext_item(Record::ToolStarted{"i", "Bash", dovek_formats::json::Value()});
  using Owed = std::optional<ext::rewind::OwedFork>;
  // In the last case the text settles only the older fork from "a". The newer one from "c" is
  // followed by a tool's completion without a start, which does not settle it.
  const std::vector<std::pair<std::vector<fmt::SessionItem>, Owed>> cases = {
      {{}, {}},
      {{opened, user, text}, {}},
      {{opened, forked("s", "m"), user, ext_item(Record::NativeTurn{"x"}), ended(fmt::NativeTurnOutcome::Interrupted)},
       ext::rewind::OwedFork{"s", "m"}},
      {{opened, forked("s", "m"), ended(fmt::NativeTurnOutcome::Failed), ext_item(Record::PermissionChanged{"ask"})},
       ext::rewind::OwedFork{"s", "m"}},
      {{opened, forked("s", "m"), text}, {}},
      {{opened, forked("s", "m"), tool, ext_item(Record::ToolCompleted{})}, {}},
      {{opened, forked("s", "m"), ended(fmt::NativeTurnOutcome::Completed)}, {}},
      {{forked("a", "b"), text, forked("c", "d"), ext_item(Record::ToolCompleted{})}, ext::rewind::OwedFork{"c", "d"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ext::rewind::owed_fork(cases[i].first), cases[i].second) << i;
}

TEST_F(ExternalRewindTest, AForkStillOwedIsMadeBeforeTheNextTurnWithoutCuttingAnything) {
  open(ExternalAgent::Claude);
  turn(kA);
  auto fresh = std::make_shared<FakeAgent>(ExternalAgent::Claude, "model-a");
  fresh->identity = "forked-session";
  // Puts the state by hand into the condition of a session whose fork has not been made yet.
  with_state([](ext::ExternalState& s) { s.pending_fork = std::pair<std::string, std::string>{"source", "message"}; });
  const auto before = records();

  agent->fork_error = AgentError(AgentError::Kind::ClaudeMissing);
  EXPECT_EQ(start(kB),
            "error: Could not fork the selected message: Install Claude Code and make claude available on PATH");
  // The fork comes before the message is recorded, so the failed start leaves no trace and `kB`
  // can be sent again under the same id.
  EXPECT_EQ(records(), before);

  agent->fork_error.reset();
  agent->fork_result = fresh;
  turn(kB, std::nullopt, fresh.get());
  const auto forks = agent->read([](const FakeAgent& a) { return a.forks; });
  // The failed attempt counts as well; the second shows that the debt was kept after the failure.
  ASSERT_EQ(forks.size(), 2u);
  EXPECT_EQ(forks[1].identity, "source");
  EXPECT_EQ(forks[1].message, "message");
  // With nothing to cut, the turn of `kA` stays and the `forked` record is appended ahead of the
  // message of `kB`.
  auto expected = before;
  expected.emplace_back("forked");
  EXPECT_EQ(until(records(), "user " + std::string(kB)), expected);
  with_state([](ext::ExternalState& s) { EXPECT_FALSE(s.pending_fork); });
  EXPECT_EQ(driver_now(), fresh);
  close();
}

TEST_F(ExternalRewindTest, AForkIsRefusedForCodexForASessionClosedMeanwhileAndWhenItsEffortIsRefused) {
  // Calls the fork directly, without a cut and inside a state step, as its contract asks.
  // `session` is captured by reference, so the helper follows each later `open`.
  auto fork = [&](std::shared_ptr<ext::Agent> driver) {
    auto r = dovek_testing::block_on_value(rt.executor(), session->with_state([&](ext::ExternalState& s) {
      return ext::rewind::fork_native_session(std::nullopt, "source", "message", session, s, driver);
    }));
    return r ? std::string() : r.error().message;
  };
  open(ExternalAgent::Codex);
  EXPECT_EQ(fork(agent), "Unexpected native fork");
  close();

  open(ExternalAgent::Pi, PermissionMode::FullAccess);
  auto fresh = std::make_shared<FakeAgent>(ExternalAgent::Pi, "model-a", PermissionMode::FullAccess);
  agent->fork_result = fresh;
  const auto before = records();
  session->mark_disconnected();
  EXPECT_EQ(fork(agent), "Reconnect before editing this message");
  // The new agent had already been made when the session was found to be closed, so it has to be
  // shut down or nobody would own it.
  EXPECT_EQ(fresh->shut_downs.load(), 1);
  EXPECT_EQ(records(), before);
  close();

  // The fork is given the effort the session runs with; one that refuses it is not used.
  open(ExternalAgent::Claude);
  fresh = std::make_shared<FakeAgent>(ExternalAgent::Claude, "model-a");
  fresh->refuse_models = true;
  agent->fork_result = fresh;
  // The settings are changed on the session's loop, and the test waits for that before it forks,
  // so the fork sees the new effort.
  dovek_testing::block_on_value(rt.executor(), session->loop().call([&] {
    (void)session->change_settings([](v1::ThreadSettings& s) { s.effort = static_cast<v1::Effort>(5); });
    return 0;
  }));
  const auto unforked = records();
  const auto refused = fork(agent);
  EXPECT_TRUE(refused.starts_with("Could not restore model settings after editing: ")) << refused;
  EXPECT_EQ(fresh->read([](const FakeAgent& a) { return a.model_changes; }),
            (std::vector<std::pair<std::string, std::optional<std::string>>>{{"model-a", "high"}}));
  EXPECT_EQ(fresh->shut_downs.load(), 1);
  // The effort is restored before the fork is recorded. A refusal therefore costs only the new
  // agent, and the session stays connected to the old one.
  EXPECT_EQ(records(), unforked);
  EXPECT_FALSE(session->disconnected());
  close();
}

// What a reopening does with an edit a crash interrupted, on the transcript side.
TEST_F(ExternalRewindTest, AnInterruptedCodexEditIsFinishedFromTheTranscript) {
  open(ExternalAgent::Codex);
  turn(kA);
  turn(kB);
  // The permission "auto" differs from the session's own "ask", so the value can only have come
  // from the intent.
  const overlay::CodexRewind intent{.turn_id = kB, .native_turn = "native-2", .permission = "auto"};
  with_state([&](ext::ExternalState& s) {
    ASSERT_TRUE(ext::rewind::save_intent(s.writer, intent));
    // Read after `save_intent`, so writing it back keeps the intent. The path comes from the
    // writer because this already runs inside a state step.
    auto o = overlay::read_overlay(s.writer.path()).value();
    o.unread_completed_turn_id = kA;
    ASSERT_TRUE(overlay::write_overlay(s.writer.path(), o));
    auto at = ext::rewind::boundary(s.writer, kB).value();
    ASSERT_TRUE(at.found);
    EXPECT_EQ(at.native_turn, "native-2");
    EXPECT_EQ(at.identity, "native-session");
    EXPECT_EQ(at.prompt, "Go");
    EXPECT_TRUE(at.ended);
    EXPECT_LE(at.prompt_at, at.ended_at);
    // `at.offset` is valid only until the file is cut, so `boundary` and `finish` run in the same
    // step.
    ASSERT_TRUE(ext::rewind::finish(s.writer, at.found, at.offset, intent));
    // Once cut, the message is gone; finishing again only records the permissions once more.
    EXPECT_FALSE(ext::rewind::boundary(s.writer, kB).value().found);
    // With `found` false nothing is cut and the offset of 0 is not used; otherwise this would
    // empty the transcript. A crash after the cut can thus be settled by running `finish` again.
    ASSERT_TRUE(ext::rewind::finish(s.writer, false, 0, intent));
  });
  auto tail = records();
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ((std::vector<std::string>(tail.end() - 2, tail.end())),
            (std::vector<std::string>{"permission_changed", "permission_changed"}));
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "user " + std::string(kB)), 0);
  EXPECT_FALSE(stored_overlay().codex_rewind);
  EXPECT_EQ(stored_overlay().unread_completed_turn_id, std::optional<std::string>(kA)) << "a kept turn stays unread";
  close();
}

// A line longer than the bound of a transcript line is passed over in pieces, never held whole:
// a message of the turn written in one is no edit point, and the turn's own message is.
TEST_F(ExternalRewindTest, ALineBeyondTheLineBoundIsPassedOver) {
  open(ExternalAgent::Codex);
  turn(kA);
  fmt::UserItem long_message;
  // The text alone fills the bound, so the encoded line with its other fields exceeds it.
  long_message.text = std::string(dovek_session_store::read::kMaxLineBytes, 'x');
  const std::string long_line =
      *fmt::encode_line(fmt::SessionLine{.turn_id = std::string(kB),
                                         .ts = dovek_formats::Timestamp::now(),
                                         .item = fmt::SessionItem::make<ItemKind::User>(std::move(long_message))});
  const auto path = transcript();
  std::ofstream(path, std::ios::binary | std::ios::app) << long_line;
  // Measured once the temporary stream has closed and flushed, and before the turn starts: this is
  // the byte at which the turn's own message will begin.
  const uint64_t turn_starts = std::filesystem::file_size(path);
  turn(kB);
  with_state([&](ext::ExternalState& s) {
    auto at = ext::rewind::boundary(s.writer, kB);
    ASSERT_TRUE(at) << at.error().message;
    ASSERT_TRUE(at->found);
    EXPECT_EQ(at->offset, turn_starts);
    // Compared inside `EXPECT_TRUE` so that a failure prints the size instead of the whole
    // oversized text.
    EXPECT_TRUE(at->prompt == "Go") << "a prompt of " << at->prompt.size() << " bytes";
    EXPECT_TRUE(at->ended);
  });
  close();
}

}  // namespace

}  // namespace dovek_app_server::backend::external
