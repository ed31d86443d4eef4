#pragma once

// The fixture of the tests that run external sessions through a real `velmora app-server` on
// standard input and output: the agent is the scripted fake, on the server's PATH under the
// agents' names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "fs/lock.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server::daemon_testing {

namespace v1 = dovek_protocol::v1;

// Input ids of the tests' turns.
constexpr const char* kFirst = "0a4b6c8d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
constexpr const char* kSecond = "1b5c7d9e-2f3a-4b4c-9d5e-6f7a8b9c0d1e";
constexpr const char* kThird = "2c6d8e0f-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

// The fake Codex's side of the server's handshake and its start of agent thread "T", and of the
// handshake and resume of that thread by a later server.
inline const std::string kCodexStarts =
    "read\nwrite {\"id\":1,\"result\":{}}\nread\nread\n"
    "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":"
    "{\"type\":\"readOnly\"},\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\n";
inline const std::string kCodexResumes =
    "read\nwrite {\"id\":1,\"result\":{}}\nread\n"
    "expect {\"id\":2,\"method\":\"thread/resume\",\"params\":{\"threadId\":\"T\"}}\n"
    "write {\"id\":2,\"result\":{\"approvalPolicy\":\"on-request\",\"approvalsReviewer\":\"user\",\"sandbox\":"
    "{\"type\":\"readOnly\"},\"model\":\"m\",\"thread\":{\"id\":\"T\"}}}\n";

// Codex takes the start of turn `turn` for request `id`.
inline std::string codex_turn_starts(int id, const std::string& turn) {
  const std::string n = std::to_string(id);
  return "expect {\"id\":" + n + ",\"method\":\"turn/start\"}\n" + "write {\"id\":" + n +
         ",\"result\":{\"turn\":{\"id\":\"" + turn + "\",\"status\":\"inProgress\"}}}\n";
}
// Codex ends turn `turn` of agent thread "T" with `status`.
inline std::string codex_turn_ends(const std::string& turn, const std::string& status = "completed") {
  return "write {\"method\":\"turn/completed\",\"params\":{\"threadId\":\"T\",\"turn\":{\"id\":\"" + turn +
         "\",\"status\":\"" + status + "\"}}}\n";
}
// Codex runs turn `turn` for request `id` to its end.
inline std::string codex_turn(int id, const std::string& turn) {
  return codex_turn_starts(id, turn) + codex_turn_ends(turn);
}

// Claude Code's answer `response` to the control request just read.
inline std::string claude_reply(const std::string& response) {
  return "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"$ID\","
         "\"response\":" +
         response + "}}\n";
}
// Claude Code's side of the settings read that follows its start and each of its turns.
inline const std::string kClaudeSettled =
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"get_settings\"}}\n" +
    claude_reply(R"({"effective":{"env":{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS":"1","CLAUDE_CODE_DISABLE_CRON":"1",)"
                 R"("CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR":"1"}},"applied":{"model":"claude-x"}})");
// Claude Code's start, in the default permission mode.
inline const std::string kClaudeOpened =
    "expect {\"type\":\"control_request\",\"request\":{\"subtype\":\"initialize\"}}\n" +
    claude_reply(R"({"current_permission_mode":"default"})") + kClaudeSettled;
// Claude Code runs the prompt `text` to its end.
inline std::string claude_turn(const std::string& text) {
  return "expect {\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text +
         "\"}]}}\n"
         "write {\"type\":\"command_lifecycle\",\"state\":\"started\",\"command_uuid\":\"$UUID\"}\n"
         "write {\"type\":\"result\",\"subtype\":\"success\",\"terminal_reason\":\"completed\",\"is_error\":false,"
         "\"user_message_uuid\":\"$UUID\",\"queued_turn_count\":0}\n" +
         kClaudeSettled;
}

// A signed-in home whose server finds the fake agents first on its PATH.
class ExternalSessions : public ::testing::Test {
 protected:
  ExternalSessions() {
    sign_in_with(home, issuer);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(project);
    work = std::filesystem::canonical(project).string();
    // Copies, not links: an agent's program is resolved to its real path, whose name the fake plays.
    for (const char* name : {"codex", "pi", "claude"}) {
      std::error_code ec;
      std::filesystem::create_hard_link(FAKE_AGENT_BINARY, bin / name, ec);
      if (ec) std::filesystem::copy_file(FAKE_AGENT_BINARY, bin / name);
    }
  }
  FrameServer serve() {
    return FrameServer(home, dovek_testing::FrameClient::spawn(
                                 {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "stdio"},
                                 {"HOME=" + home.home().string(), "PATH=" + bin.string() + ":/usr/bin:/bin"},
                                 home.home() / "server.err"));
  }
  static void initialize(FrameServer& server) {
    auto done = server.initialize_for_agents();
    ASSERT_TRUE(done && done->initialize_response()) << server.log();
  }
  // The request (id 2) to start a thread on `backend` in the project.
  v1::Request thread_start_request(v1::Backend backend) const {
    v1::Request r;
    r.id = 2;
    auto& s = r.set_thread_start_request();
    s.cwd = work;
    s.backend = backend;
    return r;
  }
  // The server's answer to the start of a thread on `backend` in the project.
  std::optional<v1::Response> ask_thread_start(FrameServer& server, v1::Backend backend) {
    return server.call(thread_start_request(backend));
  }
  // Initializes `server`, which refuses the start of a thread on `backend` with `message`, an
  // internal error.
  void expect_start_refused(FrameServer& server, v1::Backend backend, const std::string& message) {
    initialize(server);
    auto started = ask_thread_start(server, backend);
    ASSERT_TRUE(started && started->error()) << server.log();
    EXPECT_EQ(started->error()->message, message);
    EXPECT_EQ(started->error()->code, v1::ErrorCode::Internal);
  }
  // A plain file stands where the sessions folder belongs: no transcript can be written.
  void block_sessions_folder() const {
    std::filesystem::remove_all(home.state_root() / "sessions");
    dovek_testing::write_file(home.state_root() / "sessions", "not a folder\n");
  }
  std::optional<v1::ThreadInfo> start_thread(FrameServer& server, v1::Backend backend) {
    auto started = ask_thread_start(server, backend);
    if (!started || !started->thread_info()) {
      ADD_FAILURE() << (started && started->error() ? started->error()->message : "no reply") << server.log()
                    << failures("codex");
      return std::nullopt;
    }
    return *started->thread_info();
  }
  // A Codex thread (agent thread "T") started on `server`, which is initialized first, the fake
  // agent playing `script`; none when it could not start.
  std::optional<v1::ThreadInfo> codex_thread(FrameServer& server, const std::string& script = kCodexStarts) {
    dovek_testing::write_file(home.home() / "codex.scenario", script);
    initialize(server);
    return start_thread(server, v1::Backend::Codex);
  }
  // A Codex thread started as `codex_thread` starts it, and its transcript; none, the failure
  // reported, when either is missing.
  struct CodexSession {
    v1::ThreadInfo thread;
    std::filesystem::path transcript;
  };
  std::optional<CodexSession> codex_session(FrameServer& server, const std::string& script = kCodexStarts) {
    auto thread = codex_thread(server, script);
    if (!thread) return std::nullopt;
    auto path = transcript(thread->session_id);
    if (path.empty()) {
      ADD_FAILURE() << "no transcript of " << thread->session_id;
      return std::nullopt;
    }
    return CodexSession{std::move(*thread), std::move(path)};
  }
  // A session of the agent `backend` that a first server started, the fake agent playing
  // `script`, and that `in_it` used before the server ended: its id, none when it could not start
  // or `in_it` failed fatally.
  std::string saved_session(v1::Backend backend, const std::string& script,
                            const std::function<void(FrameServer&, const v1::ThreadInfo&)>& in_it = nullptr) {
    const char* agent = backend == v1::Backend::Pi ? "pi" : backend == v1::Backend::ClaudeCode ? "claude" : "codex";
    dovek_testing::write_file(home.home() / (std::string(agent) + ".scenario"), script);
    auto server = serve();
    initialize(server);
    auto thread = start_thread(server, backend);
    if (!thread) return std::string();
    if (in_it) in_it(server, *thread);
    return HasFatalFailure() ? std::string() : thread->session_id;
  }
  // A Codex session that a first server started (agent thread "T") and left: its id, none when it
  // could not start.
  std::string saved_codex_session() { return saved_session(v1::Backend::Codex, kCodexStarts); }
  // The server's answer to the resume of session `session_id`, naming `backend` if any.
  static std::optional<v1::Response> resume(FrameServer& server, uint64_t id, const std::string& session_id,
                                            std::optional<v1::Backend> backend = std::nullopt) {
    v1::Request r;
    r.id = id;
    r.set_thread_resume_request() = v1::ThreadResumeRequest{.session_id = session_id, .backend = backend};
    return server.call(std::move(r));
  }
  // The thread that the resume of session `session_id` (naming `backend` if any) attached; none,
  // with the failure reported, when it was refused.
  std::optional<v1::ThreadInfo> resumed_thread(FrameServer& server, uint64_t id, const std::string& session_id,
                                               std::optional<v1::Backend> backend = std::nullopt) {
    auto resumed = resume(server, id, session_id, backend);
    if (!resumed || !resumed->thread_info()) {
      ADD_FAILURE() << (resumed && resumed->error() ? resumed->error()->message : "no reply") << server.log()
                    << failures("codex");
      return std::nullopt;
    }
    return *resumed->thread_info();
  }
  // The thread of Codex session `session_id` that `server`, initialized first, reopened, the fake
  // agent resuming agent thread "T" and doing nothing more; none, the failure reported, when refused.
  std::optional<v1::ThreadInfo> reopened_codex(FrameServer& server, const std::string& session_id) {
    dovek_testing::write_file(home.home() / "codex.scenario", kCodexResumes);
    initialize(server);
    return resumed_thread(server, 2, session_id);
  }
  // A resume of a live agent's session naming `backend` (none: naming no backend), refused with
  // `refusal` or, where that is empty, attached to the live thread.
  struct LiveResume {
    std::optional<v1::Backend> backend;
    const char* refusal;
  };
  // Each of `rows` asked of the live agent thread `thread`, from request id 2 on.
  static void expect_live_resumes(FrameServer& server, const v1::ThreadInfo& thread, std::span<const LiveResume> rows) {
    uint64_t id = 2;
    for (const LiveResume& row : rows) {
      SCOPED_TRACE(static_cast<int>(row.backend.value_or(v1::Backend::Unspecified)));
      auto reply = resume(server, id++, thread.session_id, row.backend);
      ASSERT_TRUE(reply) << server.log();
      if (*row.refusal) {
        ASSERT_TRUE(reply->error()) << server.log();
        EXPECT_EQ(reply->error()->message, row.refusal);
        EXPECT_EQ(reply->error()->code, v1::ErrorCode::InvalidParams);
      } else {
        ASSERT_TRUE(reply->thread_info()) << (reply->error() ? reply->error()->message : "") << server.log();
        EXPECT_EQ(reply->thread_info()->thread_id, thread.thread_id);
      }
    }
  }
  // The server's answer to the interrupt of turn `turn` of thread `thread`.
  static std::optional<v1::Response> interrupt(FrameServer& server, uint64_t id, const std::string& thread,
                                               const std::string& turn) {
    v1::Request r;
    r.id = id;
    r.set_turn_interrupt_request() = v1::TurnInterruptRequest{.thread_id = thread, .turn_id = turn};
    return server.call(std::move(r));
  }
  // The server's answer to the steer of turn `turn` of thread `thread` with `text`, the input
  // `input_id`.
  static std::optional<v1::Response> steer(FrameServer& server, uint64_t id, const std::string& thread,
                                           const std::string& turn, const std::string& input_id,
                                           const std::string& text) {
    v1::Request r;
    r.id = id;
    r.set_turn_steer_request() = v1::TurnSteerRequest{
        .thread_id = thread, .turn_id = turn, .input = v1::TurnInput{.id = input_id, .text = text}};
    return server.call(std::move(r));
  }
  // The transcript of session `session_id`, empty when there is none.
  std::filesystem::path transcript(const std::string& session_id) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home.state_root() / "sessions"))
      if (e.path().filename().string().ends_with(session_id + ".jsonl")) return e.path();
    return {};
  }
  std::string failures(const char* agent) const {
    return dovek_testing::read_file(home.home() / (std::string(agent) + ".scenario.failures"));
  }
  // The saved settings kept beside the transcript at `path`.
  static std::filesystem::path meta_json(const std::filesystem::path& path) {
    return path.parent_path() / (path.stem().string() + ".meta.json");
  }
  // The lock of the saved settings beside the transcript at `path`, held as another process would
  // until it is closed.
  [[nodiscard]] static std::expected<dovek_fs::file::Fd, dovek_fs::io::IoError> hold_settings_lock(
      const std::filesystem::path& path) {
    return dovek_fs::lock::lock_exclusive(path.parent_path() / ".metadata.lock");
  }
  // Waits until `agent`'s scenario has come as far as its line "note `note`".
  [[nodiscard]] bool wait_for_note(const char* agent, const char* note) const {
    return dovek_testing::wait_until(
        [&] { return std::filesystem::exists(home.home() / (std::string(agent) + ".scenario." + note)); });
  }
  // A request beside the queue (an interrupt of a thread that is not there) is answered on the
  // server's loop while the work under way waits, and that work was not answered before it
  // (`answered_first` says what that would mean).
  static void expect_answered_beside_the_queue(FrameServer& server, uint64_t id, const char* answered_first) {
    ASSERT_TRUE(interrupt(server, id, "elsewhere", kFirst)) << server.log();
    for (const auto& frame : server.notes) EXPECT_FALSE(frame.response()) << answered_first;
  }
  // The next notification of the kind `kind` (TestClient naming) of the server.
  template <class P>
  std::optional<v1::Notification> next(FrameServer& server, P wanted) {
    return server.notification(wanted);
  }

  dovek_testing::TempHome home;
  dovek_testing::HttpServer issuer;
  std::filesystem::path bin = home.home() / "agents";
  std::filesystem::path project = home.home() / "proj";
  std::string work;
};

inline bool completed(const v1::Notification& n) { return n.turn_completed() != nullptr; }

}  // namespace velmora::cmd::app_server::daemon_testing
