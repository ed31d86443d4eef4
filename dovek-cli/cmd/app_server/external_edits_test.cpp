// Editing a past message of an external session through a real `velmora app-server`: Codex
// reverts its thread, and an edit that failed half-way is settled when the session reopens.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dovek-cli/cmd/app_server/external_sessions_testing.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using testing::completed;
using testing::ExternalSessions;
using testing::FrameServer;

constexpr const char* kFirst = "0a4b6c8d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kSecond = "1b5c7d9e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";

const std::string kThreadOpened =
    "{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":{\"type\":\"readOnly\"},"
    "\"model\":\"m\",\"thread\":{\"id\":\"T\",\"historyMode\":\"paginated\"}}";

// Codex runs turn `turn` for request `id` to its end.
std::string codex_turn(int id, const std::string& turn) {
  const std::string n = std::to_string(id);
  return "expect {\"id\":" + n + ",\"method\":\"turn/start\"}\n" + "write {\"id\":" + n +
         ",\"result\":{\"turn\":{\"id\":\"" + turn + "\",\"status\":\"inProgress\"}}}\n" +
         "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"" + turn +
         "\",\"status\":\"completed\"}}}\n";
}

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
    ASSERT_TRUE(next(server, completed)) << failures("codex");
  }
  std::filesystem::path transcript(const std::string& session_id) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions"))
      if (e.path().filename().string().ends_with(session_id + ".jsonl")) return e.path();
    return {};
  }
};

TEST_F(ExternalEdits, ACodexEditRevertsTheThreadAndOneLeftHalfWayIsFinishedWhenTheSessionReopens) {
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\nwrite {\"id\":2,\"result\":" + kThreadOpened + "}\n" +
          codex_turn(3, "turn-1") + codex_turn(4, "turn-2") +
          // The edit of the second message reverts Codex's thread before its turn.
          "expect {\"id\":5,\"method\":\"thread/revert\",\"params\":{\"threadId\":\"T\",\"beforeTurnId\":\"turn-2\"}}\n"
          "write {\"id\":5,\"result\":{\"thread\":{\"id\":\"T\"}}}\n" +
          codex_turn(6, "turn-3") +
          // The next edit's answer names another thread: nobody knows what Codex did.
          "expect {\"id\":7,\"method\":\"thread/revert\",\"params\":{\"beforeTurnId\":\"turn-3\"}}\n"
          "write {\"id\":7,\"result\":{\"thread\":{\"id\":\"U\"}}}\n");
  std::string session_id;
  {
    auto server = serve();
    initialize(server);
    auto thread = start_thread(server, v1::Backend::Codex);
    ASSERT_TRUE(thread);
    session_id = thread->session_id;
    run_turn(server, 3, thread->thread_id, kFirst, "First message");
    run_turn(server, 4, thread->thread_id, kSecond, "Second message");
    server.notes.clear();

    auto edited = rewind(server, 5, thread->thread_id, kSecond);
    ASSERT_TRUE(edited && edited->thread_info())
        << (edited && edited->error() ? edited->error()->message : "") << server.log() << failures("codex");
    EXPECT_EQ(edited->thread_info()->thread_id, thread->thread_id);
    auto rewound = next(server, [](const v1::Notification& n) { return n.thread_rewound() != nullptr; });
    ASSERT_TRUE(rewound);
    EXPECT_EQ(rewound->thread_rewound()->turn_id, kSecond);
    // The edited message is sent again under the id of the turn it replaces.
    run_turn(server, 6, thread->thread_id, kSecond, "Edited message");

    auto failed = rewind(server, 7, thread->thread_id, kSecond);
    ASSERT_TRUE(failed && failed->error()) << server.log();
    EXPECT_EQ(failed->error()->message,
              "Codex could not rewind this conversation: Native agent returned an invalid or oversized protocol frame");
    EXPECT_EQ(failed->error()->code, v1::ErrorCode::Internal);
    auto refused = server.start_turn(8, thread->thread_id, kFirst, "Anything");
    ASSERT_TRUE(refused && refused->error());
    EXPECT_EQ(refused->error()->message, "External agent exited; resume the saved session to reconnect");
  }
  const auto path = transcript(session_id);
  ASSERT_FALSE(path.empty());
  std::string text = dovek_testing::read_file(path);
  EXPECT_EQ(text.find("Second message"), std::string::npos);
  EXPECT_NE(text.find("Edited message"), std::string::npos) << "the failed edit cut nothing";
  const auto meta = path.parent_path() / (path.stem().string() + ".meta.json");
  EXPECT_NE(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);

  // Codex did revert: its history no longer holds the turn, so the reopening cuts the transcript.
  dovek_testing::write_file(home.home() / "codex.scenario",
                            "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
                            "expect {\"id\":2,\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
                            "write {\"id\":2,\"result\":" +
                                kThreadOpened +
                                "}\n"
                                "expect {\"id\":3,\"method\":\"thread/turns/list\",\"params\":{\"threadId\":\"T\"}}\n"
                                "write {\"id\":3,\"result\":{\"data\":[{\"id\":\"turn-1\"}],\"nextCursor\":null}}\n" +
                                codex_turn(4, "turn-4"));
  auto server = serve();
  initialize(server);
  v1::Request resume;
  resume.id = 2;
  resume.set_thread_resume_request() = v1::ThreadResumeRequest{.session_id = session_id};
  auto resumed = server.call(std::move(resume));
  ASSERT_TRUE(resumed && resumed->thread_info())
      << (resumed && resumed->error() ? resumed->error()->message : "") << server.log() << failures("codex");
  text = dovek_testing::read_file(path);
  EXPECT_EQ(text.find("Edited message"), std::string::npos);
  EXPECT_NE(text.find("First message"), std::string::npos);
  EXPECT_NE(text.find("\"event\":\"permission_changed\",\"mode\":\"ask\""), std::string::npos) << text;
  EXPECT_EQ(dovek_testing::read_file(meta).find("\"codex_rewind\""), std::string::npos);
  run_turn(server, 3, resumed->thread_info()->thread_id, kSecond, "Final message");
  EXPECT_EQ(failures("codex"), "");
}

}  // namespace
}  // namespace velmora::cmd::app_server
