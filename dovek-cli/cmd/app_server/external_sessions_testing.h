#pragma once

// The fixture of the tests that run external sessions through a real `velmora app-server` on
// standard input and output: the agent is the scripted fake, on the server's PATH under the
// agents' names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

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

// A signed-in home whose server finds the fake agents first on its PATH.
class ExternalSessions : public ::testing::Test {
 protected:
  ExternalSessions() {
    std::filesystem::create_directories(home.state_root());
    std::ofstream(home.state_root() / "config.toml")
        << "[development]\nauth_issuer = \"" << issuer.base_url() << "\"\n";
    dovek_testing::write_login(home.state_root(), dovek_testing::test_login(issuer.base_url()));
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
    v1::Request r;
    r.id = 1;
    auto& i = r.set_initialize_request();
    i.client = v1::ClientInfo{.name = "velmora-tui", .version = "1"};
    i.interactive = true;
    i.external_sessions = true;
    i.native_approvals = true;
    i.answers_user_input = true;
    auto done = server.call(std::move(r));
    ASSERT_TRUE(done && done->initialize_response()) << server.log();
  }
  std::optional<v1::ThreadInfo> start_thread(FrameServer& server, v1::Backend backend) {
    v1::Request r;
    r.id = 2;
    auto& s = r.set_thread_start_request();
    s.cwd = work;
    s.backend = backend;
    auto started = server.call(std::move(r));
    if (!started || !started->thread_info()) {
      ADD_FAILURE() << (started && started->error() ? started->error()->message : "no reply") << server.log()
                    << failures("codex");
      return std::nullopt;
    }
    return *started->thread_info();
  }
  // A Codex session that a first server started (agent thread "T") and left: its id, none when it
  // could not start.
  std::string saved_codex_session() {
    dovek_testing::write_file(home.home() / "codex.scenario", kCodexStarts);
    auto server = serve();
    initialize(server);
    auto thread = start_thread(server, v1::Backend::Codex);
    return thread ? thread->session_id : std::string();
  }
  std::string failures(const char* agent) const {
    return dovek_testing::read_file(home.home() / (std::string(agent) + ".scenario.failures"));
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
