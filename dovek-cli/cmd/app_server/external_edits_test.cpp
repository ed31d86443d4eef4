// Editing a past message of an external session through a real `velmora app-server`: Codex
// reverts its thread, and an edit that failed half-way is settled when the session reopens; Pi and
// Claude Code go on in a fork of their session made before the edited message.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovek-cli/cmd/app_server/external_sessions_testing.h"
#include "session-store/overlay.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using daemon_testing::claude_turn;
using daemon_testing::codex_turn;
using daemon_testing::ExternalSessions;
using daemon_testing::FrameServer;

using daemon_testing::kClaudeOpened;
using daemon_testing::kFirst;
using daemon_testing::kSecond;
using daemon_testing::kThird;

const std::string kThreadOpened =
    "{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"},"
    "\"model\":\"m\",\"thread\":{\"id\":\"T\",\"historyMode\":\"paginated\"}}";

class ExternalEdits : public ExternalSessions {
 protected:
  std::optional<v1::Response> rewind(FrameServer& server, uint64_t id, const std::string& thread,
                                     const std::string& turn) {
    v1::Request r;
    r.id = id;
    r.set_thread_rewind_request() = v1::ThreadRewindRequest{.thread_id = thread, .turn_id = turn};
    return server.call(std::move(r));
  }
  void run_turn(FrameServer& server, uint64_t id, const std::string& thread, const char* input,
                const std::string& text) {
    auto started = server.start_turn(id, thread, input, text);
    ASSERT_TRUE(started && started->turn_start_response())
        << (started && started->error() ? started->error()->message : "") << server.log() << failures("codex");
    auto done = next(server, [](const v1::Notification& n) { return n.turn_completed() || n.turn_failed(); });
    ASSERT_TRUE(done && done->turn_completed()) << (done && done->turn_failed() ? done->turn_failed()->error : "")
                                                << server.log() << failures("codex") << failures("pi");
  }
};

TEST_F(ExternalEdits, ACodexEditRevertsTheThreadAndOneLeftHalfWayIsFinishedWhenTheSessionReopens) {
  const std::string script =
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":" + kThreadOpened + "}\n" +
      codex_turn(3, "turn-1") + codex_turn(4, "turn-2") +
      // The edit of the second message reverts Codex's thread before its turn.
      "expect {\"id\":5,\"method\":\"thread/revert\",\"params\":{\"threadId\":\"T\",\"beforeTurnId\":\"turn-2\"}}\n"
      "write {\"id\":5,\"result\":{\"thread\":{\"id\":\"T\"}}}\n" +
      codex_turn(6, "turn-3") +
      // The next edit's answer names another thread: nobody knows what Codex did.
      "expect {\"id\":7,\"method\":\"thread/revert\",\"params\":{\"beforeTurnId\":\"turn-3\"}}\n"
      "write {\"id\":7,\"result\":{\"thread\":{\"id\":\"U\"}}}\n";
  const std::string session_id =
      saved_session(v1::Backend::Codex, script, [&](FrameServer& server, const v1::ThreadInfo& thread) {
        run_turn(server, 3, thread.thread_id, kFirst, "First message");
        run_turn(server, 4, thread.thread_id, kSecond, "Second message");
        server.notes.clear();

        auto edited = rewind(server, 5, thread.thread_id, kSecond);
        ASSERT_TRUE(edited && edited->thread_info())
            << (edited && edited->error() ? edited->error()->message : "") << server.log() << failures("codex");
        EXPECT_EQ(edited->thread_info()->thread_id, thread.thread_id);
        auto rewound = next(server, [](const v1::Notification& n) { return n.thread_rewound() != nullptr; });
        ASSERT_TRUE(rewound);
        EXPECT_EQ(rewound->thread_rewound()->turn_id, kSecond);
        // The edited message is sent again under the id of the turn it replaces.
        run_turn(server, 6, thread.thread_id, kSecond, "Edited message");

        auto failed = rewind(server, 7, thread.thread_id, kSecond);
        ASSERT_TRUE(failed && failed->error()) << server.log();
        EXPECT_EQ(
            failed->error()->message,
            "Codex could not rewind this conversation: Native agent returned an invalid or oversized protocol frame");
        EXPECT_EQ(failed->error()->code, v1::ErrorCode::Internal);
        auto refused = server.start_turn(8, thread.thread_id, kFirst, "Anything");
        ASSERT_TRUE(refused && refused->error());
        EXPECT_EQ(refused->error()->message, "External agent exited; resume the saved session to reconnect");
      });
  ASSERT_FALSE(session_id.empty());
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  std::string text = dovek_testing::read_file(path);
  EXPECT_EQ(text.find("Second message"), std::string::npos);
  EXPECT_NE(text.find("Edited message"), std::string::npos) << "the failed edit cut nothing";
  const auto meta = meta_json(path);
  EXPECT_NE(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);
  const auto reopened = [&](FrameServer& server) {
    initialize(server);
    auto resumed = resume(server, 2, session_id);
    EXPECT_TRUE(resumed && resumed->thread_info())
        << (resumed && resumed->error() ? resumed->error()->message : "") << server.log() << failures("codex");
    return resumed && resumed->thread_info() ? std::optional(*resumed->thread_info()) : std::nullopt;
  };
  const std::string reopen =
      "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
      "expect {\"id\":2,\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
      "write {\"id\":2,\"result\":" +
      kThreadOpened +
      "}\n"
      "expect {\"id\":3,\"method\":\"thread/turns/list\",\"params\":{\"threadId\":\"T\"}}\n";

  // Codex did not revert: its history still holds the turn, so the reopening only drops the edit.
  {
    dovek_testing::write_file(home.home() / "codex.scenario",
                              reopen +
                                  "write {\"id\":3,\"result\":{\"data\":[{\"id\":\"turn-1\"},{\"id\":\"turn-3\"}],"
                                  "\"nextCursor\":null}}\n");
    const auto saved_meta = dovek_testing::read_file(meta);
    auto server = serve();
    ASSERT_TRUE(reopened(server));
    EXPECT_EQ(dovek_testing::read_file(path), text);
    EXPECT_EQ(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);
    EXPECT_EQ(failures("codex"), "");
    // The same crash once more, for the other answer.
    dovek_testing::write_file(meta, saved_meta);
  }

  // Codex did revert: its history no longer holds the turn, so the reopening cuts the transcript.
  dovek_testing::write_file(home.home() / "codex.scenario",
                            reopen +
                                "write {\"id\":3,\"result\":{\"data\":[{\"id\":\"turn-1\"}],\"nextCursor\":null}}\n" +
                                codex_turn(4, "turn-4"));
  auto server = serve();
  auto resumed = reopened(server);
  ASSERT_TRUE(resumed);
  text = dovek_testing::read_file(path);
  EXPECT_EQ(text.find("Edited message"), std::string::npos);
  EXPECT_NE(text.find("First message"), std::string::npos);
  EXPECT_NE(text.find("\"event\":\"permission_changed\",\"mode\":\"ask\""), std::string::npos) << text;
  EXPECT_EQ(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);
  run_turn(server, 3, resumed->thread_id, kSecond, "Final message");
  EXPECT_EQ(failures("codex"), "");
}

// Settling a Codex edit that a crash interrupted is file work done off the server's loop: while it
// waits for the lock of the session's saved settings, which the test holds, the loop still answers
// another request, and once the lock is let go the session opens with the edit dropped.
TEST_F(ExternalEdits, AReopeningSettlesAnInterruptedCodexEditWithoutHoldingTheServersLoop) {
  const std::string session_id =
      saved_session(v1::Backend::Codex,
                    "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":" + kThreadOpened +
                        "}\n" + codex_turn(3, "turn-1"),
                    [&](FrameServer& server, const v1::ThreadInfo& thread) {
                      run_turn(server, 3, thread.thread_id, kFirst, "First message");
                    });
  ASSERT_FALSE(session_id.empty());
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  const auto meta = meta_json(path);
  // The server stopped after it saved the edit and before Codex was asked to revert.
  ASSERT_TRUE(dovek_session_store::overlay::update_overlay(path, [](dovek_session_store::overlay::SessionOverlay& o) {
    o.codex_rewind =
        dovek_session_store::overlay::CodexRewind{.turn_id = kFirst, .native_turn = "turn-1", .permission = "ask"};
    return true;
  }));
  const std::string text = dovek_testing::read_file(path);
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
      "expect {\"id\":2,\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
      "write {\"id\":2,\"result\":" +
          kThreadOpened +
          "}\n"
          "expect {\"id\":3,\"method\":\"thread/turns/list\",\"params\":{\"threadId\":\"T\"}}\n"
          // Codex still holds the turn: the reopening only drops the edit from the saved settings.
          "write {\"id\":3,\"result\":{\"data\":[{\"id\":\"turn-1\"}],\"nextCursor\":null}}\n"
          // Time for the server to take the answer before the test goes on.
          "sleep 50\nnote answered\n");
  auto lock = hold_settings_lock(path);
  ASSERT_TRUE(lock);
  auto server = serve();
  initialize(server);
  v1::Request r;
  r.id = 2;
  r.set_thread_resume_request() = v1::ThreadResumeRequest{.session_id = session_id};
  ASSERT_TRUE(server.send(r));
  ASSERT_TRUE(wait_for_note("codex", "answered")) << server.log() << failures("codex");
  // A request beside the queue, answered on the loop while the edit waits for the lock.
  ASSERT_NO_FATAL_FAILURE(expect_answered_beside_the_queue(server, 3, "the reopening answered first"));
  ASSERT_TRUE(lock->close());
  auto resumed = server.response(2);
  ASSERT_TRUE(resumed && resumed->thread_info())
      << (resumed && resumed->error() ? resumed->error()->message : "") << server.log() << failures("codex");
  EXPECT_EQ(dovek_testing::read_file(path), text);
  EXPECT_EQ(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);
  EXPECT_EQ(failures("codex"), "");
}

// Pi's answer to get_state request `id`: session `session` in `file`, on model p/`model`.
std::string pi_state(int id, const std::string& session, const std::filesystem::path& file,
                     const std::string& model = "m") {
  return "write {\"type\":\"response\",\"command\":\"get_state\",\"id\":\"" + std::to_string(id) +
         "\",\"success\":true,\"data\":{\"sessionId\":\"" + session + "\",\"sessionFile\":\"" + file.string() +
         "\",\"model\":{\"provider\":\"p\",\"id\":\"" + model +
         "\"},\"isStreaming\":false,\"isCompacting\":false,"
         "\"pendingMessageCount\":0}}\n";
}

// Pi runs the prompt `text` to its end, storing it at `at`; it then answers get_state `state`.
std::string pi_turn(const std::string& text, int at, int state, const std::string& session,
                    const std::filesystem::path& file) {
  return "expect {\"type\":\"prompt\",\"message\":\"" + text +
         "\"}\n"
         "write {\"type\":\"agent_start\"}\n"
         "write {\"type\":\"message_start\",\"message\":{\"role\":\"user\",\"timestamp\":" +
         std::to_string(at) + ",\"content\":[{\"type\":\"text\",\"text\":\"" + text +
         "\"}]}}\n"
         "write {\"type\":\"agent_end\"}\n"
         "write {\"type\":\"response\",\"command\":\"prompt\",\"id\":\"$ID\",\"success\":true,\"data\":"
         "{\"disposition\":\"started\"}}\n"
         "write {\"type\":\"agent_settled\"}\n"
         "expect {\"id\":\"" +
         std::to_string(state) + "\",\"type\":\"get_state\"}\n" + pi_state(state, session, file);
}

TEST_F(ExternalEdits, APiEditGoesOnInAForkOfPisSessionWhichAReopenedSessionMakesAgainUntilUsed) {
  const auto saved = home.home() / "pi-sessions" / "s1.jsonl";
  const auto copy = home.home() / "pi-sessions" / "s2.jsonl";
  const auto again = home.home() / "pi-sessions" / "s3.jsonl";
  // Pi's own session file, where the edited prompt is found by the time Pi stored it with.
  dovek_testing::write_file(saved,
                            "{\"type\":\"session\",\"id\":\"S1\",\"cwd\":\"" + work +
                                "\"}\n"
                                "{\"type\":\"message\",\"id\":\"e1\",\"message\":{\"role\":\"user\",\"timestamp\":1001,"
                                "\"content\":\"First message\"}}\n"
                                "{\"type\":\"message\",\"id\":\"e2\",\"message\":{\"role\":\"user\",\"timestamp\":2002,"
                                "\"content\":\"Second message\"}}\n");
  // The fork is the next Pi to start, on the same session, moved onto a copy that ends before the
  // message.
  auto fork_to = [&](const char* session, const std::filesystem::path& file) {
    return "read\n" + pi_state(1, "S1", saved) +
           "exact {\"entryId\":\"e2\",\"id\":\"2\",\"type\":\"fork\"}\n"
           "write {\"type\":\"response\",\"command\":\"fork\",\"id\":\"2\",\"success\":true,"
           "\"data\":{\"cancelled\":false}}\n"
           "expect {\"id\":\"3\",\"type\":\"get_state\"}\n" +
           pi_state(3, session, file);
  };
  const std::string session_id = saved_session(
      v1::Backend::Pi,
      "read\n" + pi_state(1, "S1", saved) + pi_turn("First message", 1001, 2, "S1", saved) +
          pi_turn("Second message", 2002, 3, "S1", saved),
      [&](FrameServer& server, const v1::ThreadInfo& thread) {
        dovek_testing::write_file(home.home() / "pi.scenario.next", fork_to("S2", copy));
        run_turn(server, 3, thread.thread_id, kFirst, "First message");
        run_turn(server, 4, thread.thread_id, kSecond, "Second message");
        server.notes.clear();

        auto edited = rewind(server, 5, thread.thread_id, kSecond);
        ASSERT_TRUE(edited && edited->thread_info())
            << (edited && edited->error() ? edited->error()->message : "") << server.log() << failures("pi");
        ASSERT_TRUE(next(server, [](const v1::Notification& n) { return n.thread_rewound() != nullptr; }));
        EXPECT_NE(dovek_testing::read_file(home.home() / "pi.scenario.next.args").find(saved.string()),
                  std::string::npos);
        const auto text = dovek_testing::read_file(transcript(thread.session_id));
        EXPECT_EQ(text.find("Second message"), std::string::npos);
        EXPECT_NE(text.find("\"event\":\"forked\""), std::string::npos) << text;
        EXPECT_NE(text.find("\"target\":\"e2\""), std::string::npos) << text;
        EXPECT_NE(text.find(copy.string()), std::string::npos) << "the new native session is recorded";
        EXPECT_EQ(dovek_testing::read_file(home.home() / "pi.scenario.next.failures"), "");
      });
  ASSERT_FALSE(session_id.empty());

  // Nothing ran on the fork, whose session Pi never wrote: the session reopens on the one it came
  // from, and the next turn makes the fork again.
  dovek_testing::write_file(home.home() / "pi.scenario", "read\n" + pi_state(1, "S1", saved));
  auto server = serve();
  initialize(server);
  auto resumed = resume(server, 2, session_id);
  ASSERT_TRUE(resumed && resumed->thread_info())
      << (resumed && resumed->error() ? resumed->error()->message : "") << server.log() << failures("pi");
  dovek_testing::write_file(home.home() / "pi.scenario.next",
                            fork_to("S3", again) + pi_turn("Edited message", 3003, 4, "S3", again));
  const auto before = dovek_testing::read_file(transcript(session_id));
  run_turn(server, 3, resumed->thread_info()->thread_id, kThird, "Edited message");
  const auto text = dovek_testing::read_file(transcript(session_id));
  ASSERT_TRUE(text.starts_with(before)) << "nothing is cut";
  const auto refork = text.find("\"event\":\"forked\"", before.size());
  ASSERT_NE(refork, std::string::npos) << text;
  EXPECT_NE(text.find(again.string(), before.size()), std::string::npos);
  EXPECT_LT(refork, text.find("Edited message")) << "the fork comes before the turn";
  EXPECT_EQ(failures("pi"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "pi.scenario.next.failures"), "");
}

// A Pi session whose agent now runs another model than the one the transcript records, and whose
// saved settings chose none, is not reopened: its turns would go on under a model nobody chose.
TEST_F(ExternalEdits, APiSessionWhoseModelChangedOutsideIsNotReopened) {
  const auto saved = home.home() / "pi-sessions" / "s1.jsonl";
  dovek_testing::write_file(saved, "{\"type\":\"session\",\"id\":\"S1\",\"cwd\":\"" + work + "\"}\n");
  const std::string session_id = saved_session(v1::Backend::Pi, "read\n" + pi_state(1, "S1", saved));
  ASSERT_FALSE(session_id.empty());
  const auto before = dovek_testing::read_file(transcript(session_id));

  dovek_testing::write_file(home.home() / "pi.scenario", "read\n" + pi_state(1, "S1", saved, "other"));
  auto server = serve();
  initialize(server);
  auto resumed = resume(server, 2, session_id);
  ASSERT_TRUE(resumed && resumed->error()) << server.log() << failures("pi");
  EXPECT_EQ(resumed->error()->message, "Native model differs from the saved session");
  EXPECT_EQ(resumed->error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(dovek_testing::read_file(transcript(session_id)), before);

  // With the agent on the recorded model again, the same session opens.
  dovek_testing::write_file(home.home() / "pi.scenario", "read\n" + pi_state(1, "S1", saved));
  auto again = resume(server, 3, session_id);
  ASSERT_TRUE(again && again->thread_info())
      << (again && again->error() ? again->error()->message : "") << server.log() << failures("pi");
}

TEST_F(ExternalEdits, AClaudeCodeEditGoesOnInASessionForkedAtTheEntryBeforeTheEditedMessage) {
  dovek_testing::write_file(home.home() / "claude.scenario",
                            kClaudeOpened + claude_turn("First message") + claude_turn("Second message"));
  auto server = serve();
  initialize(server);
  auto thread = start_thread(server, v1::Backend::ClaudeCode);
  ASSERT_TRUE(thread) << failures("claude");
  run_turn(server, 3, thread->thread_id, kFirst, "First message");
  run_turn(server, 4, thread->thread_id, kSecond, "Second message");
  server.notes.clear();

  // Claude Code's own transcript of the session, whose id and prompts the agent was given.
  const auto args = dovek_testing::read_file(home.home() / "claude.scenario.args");
  const auto flag = args.find("\"--session-id\",\"");
  ASSERT_NE(flag, std::string::npos) << args;
  const std::string native = args.substr(flag + 16, 36);
  const auto path = transcript(thread->session_id);
  const std::string saved = dovek_testing::read_file(path);
  std::vector<std::string> prompts;
  for (size_t at = saved.find("\"native_turn\""); at != std::string::npos; at = saved.find("\"native_turn\"", at + 1)) {
    const auto id = saved.find("\"native_id\":\"", at);
    ASSERT_NE(id, std::string::npos) << saved;
    prompts.push_back(saved.substr(id + 13, 36));
  }
  ASSERT_EQ(prompts.size(), 2u) << saved;
  constexpr const char* kAnswer = "3d7e9f1a-4b5c-4d6e-9f7a-8b9c0d1e2f3a";
  const auto entry = [&](const char* type, const std::string& uuid, const std::string& parent) {
    return "{\"type\":\"" + std::string(type) + "\",\"uuid\":\"" + uuid + "\",\"parentUuid\":" + parent +
           ",\"sessionId\":\"" + native + "\",\"cwd\":\"" + work + "\"}\n";
  };
  dovek_testing::write_file(home.home() / ".claude" / "projects" / "proj" / (native + ".jsonl"),
                            entry("user", prompts[0], "null") + entry("assistant", kAnswer, "\"" + prompts[0] + "\"") +
                                entry("user", prompts[1], "\"" + std::string(kAnswer) + "\""));
  // The fork is the next Claude Code to start; the edited message runs on it.
  dovek_testing::write_file(home.home() / "claude.scenario.next", kClaudeOpened + claude_turn("Edited message"));

  auto edited = rewind(server, 5, thread->thread_id, kSecond);
  ASSERT_TRUE(edited && edited->thread_info())
      << (edited && edited->error() ? edited->error()->message : "") << server.log() << failures("claude");
  ASSERT_TRUE(next(server, [](const v1::Notification& n) { return n.thread_rewound() != nullptr; }));
  const auto forked_args = dovek_testing::read_file(home.home() / "claude.scenario.next.args");
  EXPECT_NE(forked_args.find("\"--resume\",\"" + native + "\",\"--resume-session-at\",\"" + kAnswer +
                             "\",\"--fork-session\""),
            std::string::npos)
      << forked_args;
  std::string text = dovek_testing::read_file(path);
  EXPECT_EQ(text.find("Second message"), std::string::npos);
  EXPECT_NE(text.find("\"event\":\"forked\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"target\":\"" + prompts[1] + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"source\":\"" + native + "\""), std::string::npos) << text;

  run_turn(server, 6, thread->thread_id, kThird, "Edited message");
  text = dovek_testing::read_file(path);
  EXPECT_NE(text.find("Edited message"), std::string::npos);
  EXPECT_NE(text.find("First message"), std::string::npos);
  EXPECT_EQ(failures("claude"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "claude.scenario.next.failures"), "");
}

}  // namespace
}  // namespace velmora::cmd::app_server
