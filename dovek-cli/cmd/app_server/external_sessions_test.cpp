// Sessions whose turns an external agent runs, through a real `velmora app-server` on standard
// input and output: the agent is the scripted fake, on the server's PATH under the agents' names.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "dovek-cli/cmd/app_server/external_sessions_testing.h"
#include "formats/digest.h"
#include "session-store/root_agents.h"
#include "session-store/root_lifecycle.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using daemon_testing::claude_reply;
using daemon_testing::claude_turn;
using daemon_testing::codex_turn;
using daemon_testing::codex_turn_ends;
using daemon_testing::codex_turn_starts;
using daemon_testing::completed;
using daemon_testing::ExternalSessions;
using daemon_testing::FrameServer;

using daemon_testing::kClaudeOpened;
using daemon_testing::kClaudeSettled;
using daemon_testing::kCodexResumes;
using daemon_testing::kCodexStarts;
using daemon_testing::kFirst;
using daemon_testing::kSecond;
using daemon_testing::kThird;

// The refusal of a start whose transcript cannot be written.
constexpr const char* kPermissionsNotSaved = "Could not save native session permissions";

constexpr const char* kBackendKept = "This live session belongs to an external agent; its backend cannot be changed";

// The server has let go of thread `thread`: a rewind of it (request `id`) finds it gone.
void expect_let_go(FrameServer& server, uint64_t id, const std::string& thread) {
  v1::Request rewind;
  rewind.id = id;
  rewind.set_thread_rewind_request().thread_id = thread;
  auto after = server.call(std::move(rewind));
  ASSERT_TRUE(after && after->error()) << server.log();
  EXPECT_EQ(after->error()->message, "thread is not installed");
}

// The server lists no live session.
void expect_no_live_sessions(FrameServer& server) {
  v1::Request listing;
  listing.id = 3;
  listing.set_live_sessions_request();
  auto listed = server.call(std::move(listing));
  ASSERT_TRUE(listed && listed->live_sessions_response()) << server.log();
  EXPECT_TRUE(listed->live_sessions_response()->sessions.empty());
}

TEST_F(ExternalSessions, ACodexSessionRunsATurnIsInterruptedAndAsksForAnApproval) {
  const std::string script =
      kCodexStarts +
      // The first turn streams a reply and completes.
      "expect {\"id\":3,\"method\":\"turn/start\",\"params\":{\"threadId\":\"T\"}}\n"
      "write {\"id\":3,\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
      "write {\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\","
      "\"itemId\":\"a\",\"delta\":\"Hel\"}}\n"
      "write {\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\","
      "\"itemId\":\"a\",\"delta\":\"lo\"}}\n"
      "write {\"method\":\"item/completed\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\",\"item\":"
      "{\"type\":\"agentMessage\",\"id\":\"a\",\"text\":\"Hello\"}}}\n" +
      codex_turn_ends("turn-1") +
      // The second is interrupted by the client.
      codex_turn_starts(4, "turn-2") +
      "expect {\"id\":5,\"method\":\"turn/interrupt\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-2\"}}\n"
      "write {\"id\":5,\"result\":{}}\n"
      "expect {\"id\":6,\"method\":\"thread/backgroundTerminals/clean\"}\n"
      "write {\"id\":6,\"result\":{}}\n" +
      codex_turn_ends("turn-2", "interrupted") +
      // The third asks to run a command, which the client approves.
      codex_turn_starts(7, "turn-3") +
      "write {\"id\":\"r1\",\"method\":\"item/commandExecution/requestApproval\",\"params\":{\"threadId\":\"T\","
      "\"turnId\":\"turn-3\",\"itemId\":\"c\",\"command\":\"make\",\"cwd\":\"/w\",\"availableDecisions\":"
      "[\"accept\",\"cancel\"]}}\n"
      "exact {\"id\":\"r1\",\"result\":{\"decision\":\"accept\"}}\n" +
      codex_turn_ends("turn-3");
  auto server = serve();
  auto thread = codex_thread(server, script);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->settings->backend, v1::Backend::Codex);
  EXPECT_EQ(thread->settings->model, "m");
  EXPECT_EQ(thread->settings->provider, "codex");

  auto started = server.start_turn(3, thread->thread_id, kFirst, "Say hello");
  ASSERT_TRUE(started && started->turn_start_response())
      << (started && started->error() ? started->error()->message : "") << server.log() << failures("codex");
  EXPECT_EQ(started->turn_start_response()->turn_id, kFirst);
  auto done = next(server, completed);
  ASSERT_TRUE(done) << server.log() << failures("codex");
  EXPECT_FALSE(done->turn_completed()->cancelled);
  std::string text;
  for (const auto& f : server.notes)
    if (const auto* n = f.notification())
      if (const auto* e = n->turn_event_notification())
        if (e->event && e->event->assistant_text()) text += e->event->assistant_text()->text;
  EXPECT_EQ(text, "Hello");
  server.notes.clear();

  auto second = server.start_turn(4, thread->thread_id, kSecond, "Do a long thing");
  ASSERT_TRUE(second && second->turn_start_response()) << server.log();
  auto stopped = interrupt(server, 5, thread->thread_id, kSecond);
  ASSERT_TRUE(stopped && stopped->accepted()) << server.log();
  EXPECT_TRUE(stopped->accepted()->accepted);
  done = next(server, completed);
  ASSERT_TRUE(done) << failures("codex");
  EXPECT_TRUE(done->turn_completed()->cancelled);

  auto third = server.start_turn(6, thread->thread_id, kThird, "Build it");
  ASSERT_TRUE(third && third->turn_start_response()) << server.log();
  auto asked = next(server, [](const v1::Notification& n) { return n.approval_requested() != nullptr; });
  ASSERT_TRUE(asked) << failures("codex");
  ASSERT_TRUE(asked->approval_requested()->request->external_command());
  EXPECT_EQ(asked->approval_requested()->request->external_command()->command, "make");
  v1::Request answer;
  answer.id = 7;
  answer.set_approval_respond_request() = v1::ApprovalRespondRequest{
      .approval_id = asked->approval_requested()->approval_id, .decision = v1::ApprovalDecision::Approve};
  auto answered = server.call(std::move(answer));
  ASSERT_TRUE(answered && answered->accepted());
  EXPECT_TRUE(answered->accepted()->accepted);
  done = next(server, completed);
  ASSERT_TRUE(done) << failures("codex");
  EXPECT_EQ(failures("codex"), "");
}

// A steer while Codex streams faster than the session takes its events: the session keeps its
// state while the steer is handed over, and Codex confirms it only after thousands of deltas.
// The confirmation still arrives, and the turn ends with every delta.
TEST_F(ExternalSessions, ASteerDuringAFastStreamIsConfirmedAndTheTurnEndsWhole) {
  constexpr int kDeltas = 3000;
  const std::string delta =
      "write {\"method\":\"item/agentMessage/delta\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\","
      "\"itemId\":\"a\",\"delta\":\"x\"}}\n";
  std::string script = kCodexStarts + codex_turn_starts(3, "turn-1") + delta +
                       "expect {\"id\":4,\"method\":\"turn/steer\",\"params\":{\"expectedTurnId\":\"turn-1\"}}\n";
  for (int i = 0; i < kDeltas; ++i) script += delta;
  script += std::string("write {\"id\":4,\"result\":{\"turnId\":\"turn-1\"}}\n") +
            "write {\"method\":\"item/started\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\",\"item\":"
            "{\"type\":\"userMessage\",\"id\":\"u\",\"clientId\":\"" +
            kSecond + "\"}}}\n" + codex_turn_ends("turn-1");
  auto server = serve();
  auto thread = codex_thread(server, script);
  ASSERT_TRUE(thread);
  auto started = server.start_turn(3, thread->thread_id, kFirst, "Write a lot");
  ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("codex");
  ASSERT_TRUE(next(server, [](const v1::Notification& n) { return n.turn_event_notification() != nullptr; }));

  auto steered = steer(server, 4, thread->thread_id, kFirst, kSecond, "And more");
  ASSERT_TRUE(steered && !steered->error())
      << (steered && steered->error() ? steered->error()->message : "no reply") << failures("codex");
  auto confirmed = next(server, [](const v1::Notification& n) { return n.turn_steered() != nullptr; });
  ASSERT_TRUE(confirmed) << failures("codex");
  EXPECT_EQ(confirmed->turn_steered()->input_id, kSecond);
  auto done = next(server, completed);
  ASSERT_TRUE(done) << failures("codex");
  EXPECT_FALSE(done->turn_completed()->cancelled);
  size_t text = 1;  // the one taken before the steer
  for (const auto& f : server.notes)
    if (const auto* n = f.notification())
      if (const auto* e = n->turn_event_notification(); e && e->event && e->event->assistant_text())
        text += e->event->assistant_text()->text.size();
  EXPECT_EQ(text, kDeltas + 1u);
  EXPECT_EQ(failures("codex"), "");
}

// A permission change while a Claude Code turn runs is saved and shown at once, and reaches the
// agent only before the next turn: the first thing the agent hears after it is the interrupt.
TEST_F(ExternalSessions, APermissionChangeDuringATurnReachesClaudeCodeBeforeTheNextTurn) {
  dovek_testing::write_file(
      home.home() / "claude.scenario",
      kClaudeOpened +
          "expect {\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"First\"}]}}\n"
          "write {\"type\":\"command_lifecycle\",\"state\":\"started\",\"command_uuid\":\"$UUID\"}\n"
          "write {\"type\":\"stream_event\",\"event\":{\"delta\":{\"type\":\"text_delta\",\"text\":\"Working\"}}}\n"
          "exact {\"type\":\"control_request\",\"request_id\":\"3\",\"request\":{\"subtype\":\"interrupt\","
          "\"cancel_queued\":true}}\n" +
          claude_reply("{}") +
          "write {\"type\":\"result\",\"subtype\":\"error_during_execution\",\"terminal_reason\":\"aborted_streaming\","
          "\"is_error\":true,\"user_message_uuid\":\"$UUID\",\"queued_turn_count\":0}\n" +
          kClaudeSettled +
          // The next turn starts with the saved mode put into the agent.
          "exact {\"type\":\"control_request\",\"request_id\":\"5\",\"request\":{\"subtype\":\"set_permission_mode\","
          "\"mode\":\"bypassPermissions\"}}\n" +
          claude_reply("{}") + claude_turn("Second"));
  auto server = serve();
  initialize(server);
  auto thread = start_thread(server, v1::Backend::ClaudeCode);
  ASSERT_TRUE(thread) << failures("claude");
  ASSERT_EQ(thread->settings->permission_mode, v1::PermissionMode::Ask);
  const uint64_t revision = thread->settings->revision;

  auto started = server.start_turn(3, thread->thread_id, kFirst, "First");
  ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("claude");
  ASSERT_TRUE(next(server, [](const v1::Notification& n) { return n.turn_event_notification() != nullptr; }))
      << failures("claude");

  v1::Request change;
  change.id = 4;
  change.set_thread_settings_update_request() = v1::ThreadSettingsUpdateRequest{
      .thread_id = thread->thread_id, .permission_mode = v1::PermissionMode::FullAccess};
  auto changed = server.call(std::move(change));
  ASSERT_TRUE(changed && changed->thread_settings())
      << (changed && changed->error() ? changed->error()->message : "") << server.log();
  EXPECT_EQ(changed->thread_settings()->permission_mode, v1::PermissionMode::FullAccess);
  EXPECT_EQ(changed->thread_settings()->execution_policy,
            "Full access: commands and edits run without approval prompts");
  EXPECT_EQ(changed->thread_settings()->revision, revision + 1);
  auto shown = next(server, [](const v1::Notification& n) { return n.thread_settings_changed() != nullptr; });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->thread_settings_changed()->settings->permission_mode, v1::PermissionMode::FullAccess);

  auto stopped = interrupt(server, 5, thread->thread_id, kFirst);
  ASSERT_TRUE(stopped && stopped->accepted() && stopped->accepted()->accepted) << server.log();
  auto done = next(server, completed);
  ASSERT_TRUE(done) << failures("claude");
  EXPECT_TRUE(done->turn_completed()->cancelled);

  auto second = server.start_turn(6, thread->thread_id, kSecond, "Second");
  ASSERT_TRUE(second && second->turn_start_response())
      << (second && second->error() ? second->error()->message : "") << server.log() << failures("claude");
  done = next(server, completed);
  ASSERT_TRUE(done) << failures("claude");
  EXPECT_FALSE(done->turn_completed()->cancelled);
  EXPECT_EQ(failures("claude"), "");

  // The transcript keeps the change, which a reopened session puts back.
  std::string saved;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions"))
    if (e.path().extension() == ".jsonl") saved += dovek_testing::read_file(e.path());
  EXPECT_NE(saved.find(R"("full_access")"), std::string::npos) << saved;
}

// An interrupted turn that the agent never ends takes the agent down ten seconds later: the turn
// ends interrupted, the agent is stopped and the thread refuses further turns until reopened.
TEST_F(ExternalSessions, TheInterruptBackstopClosesAnAgentThatDoesNotStop) {
  auto server = serve();
  auto thread = codex_thread(
      server,
      kCodexStarts + codex_turn_starts(3, "turn-1") +
          "expect {\"id\":4,\"method\":\"turn/interrupt\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\"}}\n"
          "write {\"id\":4,\"result\":{}}\n"
          "expect {\"id\":5,\"method\":\"thread/backgroundTerminals/clean\"}\n"
          "write {\"id\":5,\"result\":{}}\n"
          // Accepted, yet the turn never ends.
          "drain\n");
  ASSERT_TRUE(thread);
  auto started = server.start_turn(3, thread->thread_id, kFirst, "Loop forever");
  ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("codex");

  const auto asked = std::chrono::steady_clock::now();
  auto stopped = interrupt(server, 4, thread->thread_id, kFirst);
  ASSERT_TRUE(stopped && stopped->accepted() && stopped->accepted()->accepted) << server.log();
  auto done = next(server, completed);
  ASSERT_TRUE(done) << server.log() << failures("codex");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(9500)) << "not before the backstop";
  EXPECT_TRUE(done->turn_completed()->cancelled);
  const int pid = std::stoi(dovek_testing::read_file(home.home() / "codex.scenario.pid"));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(pid, 0) != 0; })) << "the agent was stopped";
  EXPECT_EQ(failures("codex"), "");

  auto again = server.start_turn(5, thread->thread_id, kSecond, "Again");
  ASSERT_TRUE(again && again->error()) << server.log();
  EXPECT_EQ(again->error()->message, "External agent exited; resume the saved session to reconnect");
  EXPECT_EQ(again->error()->code, v1::ErrorCode::Conflict);
}

TEST_F(ExternalSessions, AStartThatTheAgentRefusesNamesTheReason) {
  // No pi on the PATH: the install hint comes back.
  std::filesystem::remove(bin / "pi");
  auto server = serve();
  expect_start_refused(server, v1::Backend::Pi, "Install Pi and make pi available on PATH");
}

// The new transcript cannot be written (a plain file stands where the sessions folder belongs):
// the start is refused with the server's own sentence, not the store's, and no thread opens.
TEST_F(ExternalSessions, AStartWhoseTranscriptCannotBeWrittenSaysItsPermissionsWereNotSaved) {
  dovek_testing::write_file(home.home() / "codex.scenario", kCodexStarts);
  block_sessions_folder();
  auto server = serve();
  ASSERT_NO_FATAL_FAILURE(expect_start_refused(server, v1::Backend::Codex, kPermissionsNotSaved));
  expect_no_live_sessions(server);
}

// The root-agent registry cannot take the new session (a plain file stands where its folder
// belongs): the start is refused with the registry's own text before the agent's conversation is
// recorded, and no thread opens.
TEST_F(ExternalSessions, AStartThatCannotRegisterTheSessionRecordsNoAgent) {
  namespace ra = dovek_session_store::root_agents;
  dovek_testing::write_file(home.home() / "codex.scenario", kCodexStarts);
  dovek_testing::write_file(home.state_root() / "root-agents", "not a folder\n");
  auto failed = ra::RootAgentStore(dovek_config::paths::Paths::from_root(home.state_root()).value())
                    .bind("0a1b2c3d-0000-4000-8000-0000000000e1");
  ASSERT_FALSE(failed);
  auto server = serve();
  ASSERT_NO_FATAL_FAILURE(expect_start_refused(server, v1::Backend::Codex, failed.error().message()));
  expect_no_live_sessions(server);
  std::string saved;
  if (std::filesystem::exists(home.state_root() / "sessions"))
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions"))
      if (e.path().extension() == ".jsonl") saved += dovek_testing::read_file(e.path());
  EXPECT_EQ(saved.find(R"("event":"opened")"), std::string::npos) << saved;
}

// A start that fails once its transcript is to be made drops the launched agent without waiting
// for it to stop: the refusal comes while an agent that ignores its stop is still running, and the
// agent is stopped all the same afterwards.
TEST_F(ExternalSessions, AStartThatFailsAfterTheLaunchDoesNotWaitForTheAgentToStop) {
  dovek_testing::write_file(home.home() / "codex.scenario", kCodexStarts + "ignore_term\nhang\n");
  block_sessions_folder();
  auto server = serve();
  ASSERT_NO_FATAL_FAILURE(expect_start_refused(server, v1::Backend::Codex, kPermissionsNotSaved));
  const int pid = std::stoi(dovek_testing::read_file(home.home() / "codex.scenario.pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the refusal waited for the agent to stop";
  EXPECT_TRUE(dovek_testing::wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)))
      << "the dropped agent was never stopped";
  EXPECT_EQ(failures("codex"), "");
}

// A start makes its transcript and registers the session off the server's loop: while the
// registration waits for the root-agent registry's lock, which the test holds as another process
// would, the loop still answers another request, and once the lock is let go the thread opens.
TEST_F(ExternalSessions, AStartWaitsForTheRegistryWithoutHoldingTheServersLoop) {
  namespace rl = dovek_session_store::root_lifecycle;
  dovek_testing::write_file(home.home() / "codex.scenario",
                            kCodexStarts +
                                // Time for the server to take the answer before the test goes on.
                                "sleep 50\nnote started\n");
  auto lock = rl::lock_lifecycle(home.state_root() / "root-agents");
  ASSERT_TRUE(lock) << lock.error().message();
  auto server = serve();
  initialize(server);
  ASSERT_TRUE(server.send(thread_start_request(v1::Backend::Codex)));
  ASSERT_TRUE(wait_for_note("codex", "started")) << server.log() << failures("codex");
  // A request beside the queue, answered on the loop while the start waits for the lock.
  ASSERT_NO_FATAL_FAILURE(expect_answered_beside_the_queue(server, 3, "the start was answered first"));
  ASSERT_TRUE(lock->close());
  auto started = server.response(2);
  ASSERT_TRUE(started && started->thread_info())
      << (started && started->error() ? started->error()->message : "") << server.log() << failures("codex");
  EXPECT_EQ(failures("codex"), "");
}

// An effort the agent cannot take ends the start before its transcript is made: no saved session
// and no thread are left of it.
TEST_F(ExternalSessions, AStartWhoseEffortTheAgentRefusesLeavesNoTranscript) {
  dovek_testing::write_file(home.home() / "codex.scenario",
                            kCodexStarts + "read\nwrite {\"id\":3,\"error\":{\"code\":-32000,\"message\":\"no\"}}\n");
  auto server = serve();
  initialize(server);
  auto r = thread_start_request(v1::Backend::Codex);
  r.thread_start_request()->effort = v1::EffortSetting{.effort = v1::Effort::High};
  auto started = server.call(std::move(r));
  ASSERT_TRUE(started && started->error()) << server.log();
  EXPECT_TRUE(started->error()->message.starts_with("Could not apply native model settings: "))
      << started->error()->message;
  EXPECT_EQ(started->error()->code, v1::ErrorCode::Internal);
  size_t transcripts = 0;
  if (std::filesystem::exists(home.state_root() / "sessions"))
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions"))
      transcripts += e.path().extension() == ".jsonl";
  EXPECT_EQ(transcripts, 0u);
  expect_no_live_sessions(server);
}

// A model change saves the choice beside the transcript off the server's loop: while the save waits
// for the lock of the session's saved settings, which the test holds, the loop still answers another
// request, and once the lock is let go the change is answered and kept.
TEST_F(ExternalSessions, AModelChangeWaitsForTheSavedSettingsWithoutHoldingTheServersLoop) {
  auto server = serve();
  auto session = codex_session(
      server, kCodexStarts +
                  "expect {\"method\":\"model/list\"}\n"
                  "write {\"id\":\"$ID\",\"result\":{\"data\":[{\"model\":\"m1\",\"supportedReasoningEfforts\":[{"
                  "\"reasoningEffort\":\"low\"}],\"defaultReasoningEffort\":\"low\"}],\"nextCursor\":null}}\n"
                  // Time for the server to take the answer before the test goes on.
                  "sleep 50\nnote listed\n");
  ASSERT_TRUE(session);
  auto lock = hold_settings_lock(session->transcript);
  ASSERT_TRUE(lock);
  v1::Request change;
  change.id = 3;
  change.set_thread_settings_update_request() =
      v1::ThreadSettingsUpdateRequest{.thread_id = session->thread.thread_id, .model = "m1"};
  ASSERT_TRUE(server.send(change));
  ASSERT_TRUE(wait_for_note("codex", "listed")) << server.log() << failures("codex");
  // A request beside the queue, answered on the loop while the save waits for the lock.
  ASSERT_NO_FATAL_FAILURE(expect_answered_beside_the_queue(server, 4, "the change was answered first"));
  ASSERT_TRUE(lock->close());
  auto changed = server.response(3);
  ASSERT_TRUE(changed && changed->thread_settings())
      << (changed && changed->error() ? changed->error()->message : "") << server.log() << failures("codex");
  EXPECT_EQ(changed->thread_settings()->model, "m1");
  EXPECT_NE(dovek_testing::read_file(meta_json(session->transcript)).find("\"native_selection\""), std::string::npos);
  EXPECT_EQ(failures("codex"), "");
}

// A turn's end marks the turn unread beside the transcript off the server's loop: while the mark
// waits for the lock of the session's saved settings, which the test holds, the loop still answers
// another request and the turn's end is not yet announced; once the lock is let go the mark is
// saved and only then the turn reported completed.
TEST_F(ExternalSessions, ATurnsEndWaitsForTheSavedSettingsWithoutHoldingTheServersLoop) {
  auto server = serve();
  auto session = codex_session(server, kCodexStarts + codex_turn_starts(3, "turn-1") + "await locked\n" +
                                           codex_turn_ends("turn-1") +
                                           // Time for the server to take the end before the test goes on.
                                           "sleep 50\nnote ended\n");
  ASSERT_TRUE(session);
  auto started = server.start_turn(3, session->thread.thread_id, kFirst, "First");
  ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("codex");
  auto lock = hold_settings_lock(session->transcript);
  ASSERT_TRUE(lock);
  dovek_testing::write_file(home.home() / "codex.scenario.locked", "");
  ASSERT_TRUE(wait_for_note("codex", "ended")) << server.log() << failures("codex");
  // A request of no session, answered on the loop while the mark waits for the lock.
  v1::Request catalog;
  catalog.id = 4;
  catalog.set_agent_catalog_request();
  auto listed = server.call(std::move(catalog));
  ASSERT_TRUE(listed && listed->agent_catalog_response()) << server.log();
  for (const auto& frame : server.notes) {
    const auto* n = frame.notification();
    EXPECT_FALSE(n && n->turn_completed()) << "the turn's end was announced before its mark was saved";
  }
  const auto meta = meta_json(session->transcript);
  ASSERT_TRUE(lock->close());
  auto done = next(server, completed);
  ASSERT_TRUE(done) << server.log() << failures("codex");
  EXPECT_FALSE(done->turn_completed()->cancelled);
  // Read once the end was announced: the mark came first.
  EXPECT_NE(dovek_testing::read_file(meta).find(std::string("\"unread_completed_turn_id\":\"") + kFirst + "\""),
            std::string::npos)
      << dovek_testing::read_file(meta);
  EXPECT_EQ(failures("codex"), "");
}

// A turn's start writes the user's message off the server's loop: while the turn's indexing beside
// the transcript waits for the lock of the session's saved settings, which the test holds, the loop
// still answers another request and the turn has not started; once the lock is let go the turn
// starts, indexed, and runs.
TEST_F(ExternalSessions, ATurnsStartWaitsForTheSavedSettingsWithoutHoldingTheServersLoop) {
  auto server = serve();
  auto session = codex_session(server, kCodexStarts + codex_turn(3, "turn-1"));
  ASSERT_TRUE(session);
  auto lock = hold_settings_lock(session->transcript);
  ASSERT_TRUE(lock);
  v1::Request turn;
  turn.id = 3;
  turn.set_turn_start_request() = v1::TurnStartRequest{.thread_id = session->thread.thread_id,
                                                       .input = v1::TurnInput{.id = kFirst, .text = "First"}};
  ASSERT_TRUE(server.send(turn));
  // Time for the start to reach the lock; the outcome below does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A request beside the queue, which the turn's start holds: answered on the loop meanwhile.
  v1::Request cancel;
  cancel.id = 4;
  cancel.set_prompt_suggestion_cancel_request().request_id = 1;
  auto cancelled = server.call(std::move(cancel));
  ASSERT_TRUE(cancelled && cancelled->accepted()) << server.log();
  for (const auto& frame : server.notes) {
    EXPECT_FALSE(frame.response()) << "the turn's start was answered first";
    EXPECT_FALSE(frame.notification() && frame.notification()->turn_started()) << "the turn started first";
  }
  ASSERT_TRUE(lock->close());
  auto started = server.response(3);
  ASSERT_TRUE(started && started->turn_start_response())
      << (started && started->error() ? started->error()->message : "") << server.log() << failures("codex");
  ASSERT_TRUE(next(server, completed)) << server.log() << failures("codex");
  const auto meta = meta_json(session->transcript);
  EXPECT_NE(dovek_testing::read_file(meta).find(std::string("\"recency_turn_id\":\"") + kFirst + "\""),
            std::string::npos)
      << dovek_testing::read_file(meta);
  EXPECT_EQ(failures("codex"), "");
}

TEST_F(ExternalSessions, TheCatalogListsTheInstalledAgentsInOrder) {
  std::filesystem::remove(bin / "pi");
  // The agents asked for their models answer nothing and end.
  dovek_testing::write_file(home.home() / "codex.scenario", "exit 0\n");
  dovek_testing::write_file(home.home() / "claude.scenario", "exit 0\n");
  auto server = serve();
  initialize(server);
  auto catalog = [&](uint64_t id, bool models) {
    v1::Request r;
    r.id = id;
    r.set_agent_catalog_request().include_native_models = models;
    auto listed = server.call(std::move(r));
    EXPECT_TRUE(listed && listed->agent_catalog_response()) << server.log();
    return listed && listed->agent_catalog_response() ? listed->agent_catalog_response()->agents
                                                      : std::vector<v1::AgentDescriptor>{};
  };
  auto agents = catalog(2, false);
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].name, "Velmora");
  EXPECT_EQ(agents[1].backend, v1::Backend::Codex);
  EXPECT_EQ(agents[1].name, "Codex");
  EXPECT_EQ(agents[1].execution_policy, "Codex workspace-write sandbox; asks before escalation");
  EXPECT_EQ(static_cast<int>(agents[1].availability), 2);
  EXPECT_EQ(agents[1].detail, "Executable found; native protocol and login readiness are checked when connecting");
  EXPECT_EQ(agents[1].capabilities, (std::vector<int32_t>{4, 15, 1, 2, 9, 6, 12, 8, 13, 14}));
  EXPECT_TRUE(agents[1].accepts_model_id);
  EXPECT_EQ(agents[2].backend, v1::Backend::ClaudeCode);
  EXPECT_EQ(agents[2].name, "Claude Code");

  agents = catalog(3, true);
  ASSERT_EQ(agents.size(), 3u);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(static_cast<int>(agents[i].availability), 3);
    EXPECT_TRUE(agents[i].detail.starts_with("Model discovery failed: ")) << agents[i].detail;
    EXPECT_TRUE(agents[i].models.empty());
  }
}

TEST_F(ExternalSessions, ASavedCodexSessionReopensAfterTheServerRestarts) {
  const std::string session_id = saved_session(v1::Backend::Codex, kCodexStarts + codex_turn(3, "turn-1"),
                                               [&](FrameServer& server, const v1::ThreadInfo& thread) {
                                                 auto started = server.start_turn(3, thread.thread_id, kFirst, "First");
                                                 ASSERT_TRUE(started && started->turn_start_response()) << server.log();
                                                 ASSERT_TRUE(next(server, completed)) << failures("codex");
                                               });
  ASSERT_FALSE(session_id.empty());
  // The next server resumes the Codex thread it recorded.
  dovek_testing::write_file(home.home() / "codex.scenario", kCodexResumes + codex_turn(3, "turn-2"));
  auto server = serve();
  initialize(server);
  auto wrong = resume(server, 2, session_id, v1::Backend::Pi);
  ASSERT_TRUE(wrong && wrong->error()) << server.log();
  EXPECT_EQ(wrong->error()->message, "The requested backend does not match this saved session");
  auto resumed = resumed_thread(server, 3, session_id, v1::Backend::Codex);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->settings->backend, v1::Backend::Codex);
  // An input id the transcript holds is used.
  auto again = server.start_turn(4, resumed->thread_id, kFirst, "Again");
  ASSERT_TRUE(again && again->error());
  EXPECT_EQ(again->error()->message, "input id has already been used");
  auto second = server.start_turn(5, resumed->thread_id, kSecond, "Second");
  ASSERT_TRUE(second && second->turn_start_response()) << server.log() << failures("codex");
  ASSERT_TRUE(next(server, completed)) << failures("codex");
  EXPECT_EQ(failures("codex"), "");
}

// A turn that took a steered message and then completed has ended: its end is saved under the
// steered input, and the reopening finds no turn of it still open to record as interrupted.
TEST_F(ExternalSessions, AReopeningLeavesASteeredTurnThatCompletedAsItEnded) {
  const std::string script =
      kCodexStarts + codex_turn_starts(3, "turn-1") +
      "expect {\"id\":4,\"method\":\"turn/steer\",\"params\":{\"expectedTurnId\":\"turn-1\"}}\n"
      "write {\"id\":4,\"result\":{\"turnId\":\"turn-1\"}}\n"
      "write {\"method\":\"item/started\",\"params\":{\"threadId\":\"T\",\"turnId\":\"turn-1\",\"item\":"
      "{\"type\":\"userMessage\",\"id\":\"u\",\"clientId\":\"" +
      kSecond + "\"}}}\n" + codex_turn_ends("turn-1");
  const std::string session_id =
      saved_session(v1::Backend::Codex, script, [&](FrameServer& server, const v1::ThreadInfo& thread) {
        auto started = server.start_turn(3, thread.thread_id, kFirst, "First");
        ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("codex");
        auto steered = steer(server, 4, thread.thread_id, kFirst, kSecond, "More");
        ASSERT_TRUE(steered && !steered->error()) << server.log() << failures("codex");
        auto done = next(server, completed);
        ASSERT_TRUE(done) << failures("codex");
        EXPECT_FALSE(done->turn_completed()->cancelled);
      });
  ASSERT_FALSE(session_id.empty());
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  const std::string before = dovek_testing::read_file(path);
  ASSERT_NE(before.find("\"outcome\":\"completed\""), std::string::npos) << before;

  auto server = serve();
  ASSERT_TRUE(reopened_codex(server, session_id));
  const std::string after = dovek_testing::read_file(path);
  EXPECT_EQ(after.find("\"outcome\":\"interrupted\""), std::string::npos) << after;
  EXPECT_EQ(after.size(), before.size()) << after;
}

// A turn that an agent's own user event began and that nothing ended is still open: the
// reopening ends it as interrupted under its id, and keeps the id as used, as it does for a turn
// begun by a user message.
TEST_F(ExternalSessions, AReopeningEndsATurnBegunByAnAgentUserEventAsInterrupted) {
  const std::string session_id = saved_codex_session();
  ASSERT_FALSE(session_id.empty());
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  {
    std::ofstream out(path, std::ios::app);
    out << "{\"turn_id\":\"" << kThird
        << "\",\"ts\":\"2024-05-01T12:30:00Z\",\"kind\":\"external\",\"data\":{\"event\":\"user\","
           "\"text\":\"Earlier\"}}\n";
  }
  auto server = serve();
  auto resumed = reopened_codex(server, session_id);
  ASSERT_TRUE(resumed);
  const std::string after = dovek_testing::read_file(path);
  const std::string ended = "{\"turn_id\":\"" + std::string(kThird) + "\",";
  const auto at = after.rfind(ended);
  ASSERT_NE(at, std::string::npos) << after;
  EXPECT_NE(
      after.find("\"kind\":\"external\",\"data\":{\"event\":\"turn_ended\",\"outcome\":\"interrupted\",\"error\":null}",
                 at),
      std::string::npos)
      << after;
  // Its id is an input id of the thread.
  auto again = server.start_turn(3, resumed->thread_id, kThird, "Again");
  ASSERT_TRUE(again && again->error()) << server.log();
  EXPECT_EQ(again->error()->message, "input id has already been used");
}

// A loaded session whose agent went away is let go and its agent launched again on resume, in the
// same server.
TEST_F(ExternalSessions, AResumeOfASessionWhoseAgentExitedLaunchesTheAgentAgain) {
  auto server = serve();
  auto thread = codex_thread(server, kCodexStarts + codex_turn_starts(3, "turn-1") + "exit 1\n");
  ASSERT_TRUE(thread);
  auto started = server.start_turn(3, thread->thread_id, kFirst, "First");
  ASSERT_TRUE(started && started->turn_start_response()) << server.log() << failures("codex");
  auto failed = next(server, [](const v1::Notification& n) { return n.turn_failed() != nullptr; });
  ASSERT_TRUE(failed) << server.log() << failures("codex");

  dovek_testing::write_file(home.home() / "codex.scenario", kCodexResumes + codex_turn(3, "turn-2"));
  auto resumed = resumed_thread(server, 4, thread->session_id);
  ASSERT_TRUE(resumed);
  auto second = server.start_turn(5, resumed->thread_id, kSecond, "Second");
  ASSERT_TRUE(second && second->turn_start_response())
      << (second && second->error() ? second->error()->message : "") << server.log() << failures("codex");
  ASSERT_TRUE(next(server, completed)) << failures("codex");
  EXPECT_EQ(failures("codex"), "");
}

// A transcript whose header names another session than its file is not reopened as that session.
TEST_F(ExternalSessions, ASavedSessionWhoseHeaderNamesAnotherSessionIsRefused) {
  const std::string session_id = saved_codex_session();
  ASSERT_FALSE(session_id.empty());
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  std::string text = dovek_testing::read_file(path);
  const size_t header_end = text.find('\n');
  const size_t at = text.find(session_id);
  ASSERT_LT(at, header_end);
  text.replace(at, session_id.size(), "5d1f3e2a-7b6c-4d8e-9f0a-1b2c3d4e5f60");
  dovek_testing::write_file(path, text);
  // Nothing is launched: the agent's scenario ends where the first server left it.
  dovek_testing::write_file(home.home() / "codex.scenario", "");
  auto server = serve();
  initialize(server);
  auto refused = resume(server, 2, session_id);
  ASSERT_TRUE(refused && refused->error()) << server.log();
  EXPECT_EQ(refused->error()->message, "Session identity changed while opening it");
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::InvalidParams);
}

// A session whose agent still runs keeps that agent: a resume naming another backend is refused,
// one naming its own or none attaches to it again.
TEST_F(ExternalSessions, ALiveAgentSessionKeepsItsBackendOnResume) {
  auto server = serve();
  auto thread = codex_thread(server);
  ASSERT_TRUE(thread);
  const LiveResume rows[] = {
      {v1::Backend::Pi, kBackendKept},
      {v1::Backend::Velmora, kBackendKept},
      {v1::Backend::Codex, ""},
      {std::nullopt, ""},
  };
  ASSERT_NO_FATAL_FAILURE(expect_live_resumes(server, *thread, rows));
  EXPECT_EQ(failures("codex"), "");
}

// A resume of the agent's session that the connection already views drops what the connection
// staged for its next message: the upload begun before it can no longer be written.
TEST_F(ExternalSessions, AResumeOfTheViewedAgentSessionDropsTheStagedUploads) {
  auto server = serve();
  auto thread = codex_thread(server);
  ASSERT_TRUE(thread);
  const std::string body = "NOTES\n";
  v1::Request begin;
  begin.id = 3;
  begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
      .input_id = kSecond,
      .import_id = kThird,
      .metadata = v1::AttachmentImportMetadata{.name = "a.txt",
                                               .media_type = "text/plain",
                                               .size = static_cast<int64_t>(body.size()),
                                               .sha256 = dovek_formats::sha256_hex(body)}};
  auto begun = server.call(std::move(begin));
  ASSERT_TRUE(begun && begun->attachment_import_progress())
      << (begun && begun->error() ? begun->error()->message : "") << server.log();
  auto resumed = resume(server, 4, thread->session_id);
  ASSERT_TRUE(resumed && resumed->thread_info()) << server.log();
  EXPECT_EQ(resumed->thread_info()->thread_id, thread->thread_id);
  v1::Request write;
  write.id = 5;
  write.set_attachment_import_write_request() =
      v1::AttachmentImportWriteRequest{.input_id = kSecond, .import_id = kThird, .offset = 0, .content = body};
  auto wrote = server.call(std::move(write));
  ASSERT_TRUE(wrote) << server.log();
  EXPECT_FALSE(wrote->attachment_import_progress());
  EXPECT_TRUE(wrote->error());
  EXPECT_EQ(failures("codex"), "");
}

// A session whose agent still runs is answered as a live agent's session even when its transcript
// can no longer be opened: attached for its own backend or none, refused for another, never
// treated as a saved session of this program's own agent.
TEST_F(ExternalSessions, ALiveAgentSessionWhoseTranscriptIsGoneIsStillAnsweredAsTheAgents) {
  auto server = serve();
  auto session = codex_session(server);
  ASSERT_TRUE(session);
  std::filesystem::remove(session->transcript);
  const LiveResume rows[] = {
      {v1::Backend::Codex, ""},
      {std::nullopt, ""},
      {v1::Backend::Velmora, kBackendKept},
      {v1::Backend::Pi, kBackendKept},
  };
  ASSERT_NO_FATAL_FAILURE(expect_live_resumes(server, session->thread, rows));
  EXPECT_EQ(failures("codex"), "");
}

// Resuming a live agent's session whose folder is gone explains it and lets go of the session.
TEST_F(ExternalSessions, AResumeOfALiveAgentSessionWhoseFolderIsGoneLetsItGo) {
  auto server = serve();
  auto thread = codex_thread(server);
  ASSERT_TRUE(thread);
  std::filesystem::remove_all(work);
  auto refused = resume(server, 2, thread->session_id);
  ASSERT_TRUE(refused && refused->error()) << server.log();
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused->error()->message,
            "This conversation\u2019s folder no longer exists. Restore the folder to send another message.");
  expect_let_go(server, 3, thread->thread_id);
}

// With its transcript gone too, the folder's absence is told as the workspace tells it, and the
// session is let go all the same.
TEST_F(ExternalSessions, AResumeOfALiveAgentSessionWhoseFolderAndTranscriptAreGoneLetsItGo) {
  auto server = serve();
  auto session = codex_session(server);
  ASSERT_TRUE(session);
  std::filesystem::remove(session->transcript);
  std::filesystem::remove_all(work);
  auto refused = resume(server, 2, session->thread.session_id, v1::Backend::Codex);
  ASSERT_TRUE(refused && refused->error()) << server.log();
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::NotFound);
  EXPECT_EQ(refused->error()->message, "That path does not exist");
  expect_let_go(server, 3, session->thread.thread_id);
}

TEST_F(ExternalSessions, AReopeningThatCodexRefusesIsAConflictWhenAnotherWindowHoldsTheThread) {
  const std::string session_id = saved_codex_session();
  ASSERT_FALSE(session_id.empty());
  const struct {
    const char* refusal;
    v1::ErrorCode code;
    const char* message;
  } cases[] = {
      {"{\"code\":-32600,\"message\":\"thread T already has an active writer\"}", v1::ErrorCode::Conflict,
       "This conversation is open in Codex. Close its other window or terminal and try again."},
      {"{\"code\":-32000,\"message\":\"no\"}", v1::ErrorCode::Internal,
       "Could not resume codex: Codex rejected the request (code -32000). Its native history and login must still be "
       "available on this host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    dovek_testing::write_file(home.home() / "codex.scenario",
                              std::string("read\nwrite {\"id\":1,\"result\":{}}\nread\n"
                                          "expect {\"id\":2,\"method\":\"thread/resume\"}\n"
                                          "write {\"id\":2,\"error\":") +
                                  c.refusal + "}\n");
    auto server = serve();
    initialize(server);
    auto refused = resume(server, 2, session_id);
    ASSERT_TRUE(refused && refused->error()) << server.log();
    EXPECT_EQ(refused->error()->message, c.message);
    EXPECT_EQ(refused->error()->code, c.code);
    EXPECT_EQ(failures("codex"), "");
  }
}

// Clearing a Codex session starts a new agent conversation in the same folder with the same
// model, and the connection goes on in the new session.
TEST_F(ExternalSessions, ClearingACodexSessionStartsAFreshAgentThread) {
  const std::string opened =
      "{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"},"
      "\"model\":\"m\",\"thread\":{\"id\":\"";
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":" + opened + "T\"}}}\n");
  auto server = serve();
  initialize(server);
  auto thread = start_thread(server, v1::Backend::Codex);
  ASSERT_TRUE(thread);
  // The second start of the agent is the cleared session's.
  dovek_testing::write_file(
      home.home() / "codex.scenario.next",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
      "expect {\"method\":\"thread/start\",\"params\":{\"cwd\":\"" +
          work + "\",\"model\":\"m\"}}\nwrite {\"id\":\"$ID\",\"result\":" + opened +
          "T2\"}}}\n"
          "expect {\"method\":\"turn/start\",\"params\":{\"threadId\":\"T2\"}}\n"
          "write {\"id\":\"$ID\",\"result\":{\"turn\":{\"id\":\"turn-1\",\"status\":\"inProgress\"}}}\n"
          "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T2\",\"turn\":{\"id\":\"turn-1\","
          "\"status\":\"completed\"}}}\n");
  v1::Request clear;
  clear.id = 3;
  clear.set_thread_clear_request() = v1::ThreadClearRequest{.thread_id = thread->thread_id};
  auto cleared = server.call(std::move(clear));
  ASSERT_TRUE(cleared && cleared->thread_info())
      << (cleared && cleared->error() ? cleared->error()->message : "no reply") << server.log() << failures("codex")
      << dovek_testing::read_file(home.home() / "codex.scenario.next.failures");
  const auto& fresh = *cleared->thread_info();
  EXPECT_NE(fresh.thread_id, thread->thread_id);
  EXPECT_NE(fresh.session_id, thread->session_id);
  EXPECT_EQ(fresh.cwd, work);
  ASSERT_TRUE(fresh.settings);
  EXPECT_EQ(fresh.settings->backend, v1::Backend::Codex);
  EXPECT_EQ(fresh.settings->model, "m");
  EXPECT_EQ(fresh.settings->permission_mode, thread->settings->permission_mode);
  EXPECT_TRUE(fresh.viewer_token);

  auto gone = server.start_turn(4, thread->thread_id, kFirst, "To the old one");
  ASSERT_TRUE(gone && gone->error()) << server.log();
  auto started = server.start_turn(5, fresh.thread_id, kSecond, "To the new one");
  ASSERT_TRUE(started && started->turn_start_response())
      << (started && started->error() ? started->error()->message : "") << server.log();
  ASSERT_TRUE(next(server, completed)) << dovek_testing::read_file(home.home() / "codex.scenario.next.failures");
  EXPECT_EQ(failures("codex"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "codex.scenario.next.failures"), "");
}

TEST_F(ExternalSessions, TheOpenSessionsAgentListsItsCommands) {
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      kCodexStarts +
          "expect {\"id\":3,\"method\":\"skills/list\"}\n"
          "write {\"id\":3,\"result\":{\"data\":[{\"cwd\":\"" +
          work + "\",\"skills\":[{\"name\":\"tidy\",\"description\":\"Tidies\",\"enabled\":true}]}]}}\n");
  auto server = serve();
  initialize(server);
  auto thread = start_thread(server, v1::Backend::Codex);
  ASSERT_TRUE(thread);
  v1::Request r;
  r.id = 3;
  r.set_prompt_catalog_request().set_thread_id() = thread->thread_id;
  auto listed = server.call(std::move(r));
  ASSERT_TRUE(listed && listed->prompt_catalog_response())
      << (listed && listed->error() ? listed->error()->message : "") << failures("codex");
  ASSERT_EQ(listed->prompt_catalog_response()->entries.size(), 1u);
  EXPECT_EQ(listed->prompt_catalog_response()->entries[0].invocation, "$tidy");
  EXPECT_EQ(failures("codex"), "");
}

}  // namespace
}  // namespace velmora::cmd::app_server
