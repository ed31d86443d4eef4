// A native agent's commands and skills for a project folder through a real `velmora app-server`
// daemon on its socket: the agent (the scripted fake, on the daemon's PATH under the agents'
// names) is started for the listing and its entries come back in its order; one missing from the
// PATH is unavailable.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dovek-cli/cmd/app_server/frame_server_testing.h"
#include "testing/http_server.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace velmora::cmd::app_server {
namespace {

namespace v1 = dovek_protocol::v1;
using testing::FrameServer;

// A daemon whose environment puts `path` first on PATH.
class Daemon {
 public:
  Daemon(const dovek_testing::TempHome& home, const std::string& path)
      : home_(home),
        process_(dovek_testing::FrameClient::spawn({VELMORA_BINARY, "app-server", "--listen", "unix"},
                                                   {"HOME=" + home.home().string(), "PATH=" + path},
                                                   home.home() / "daemon.err")) {
    const auto socket = home.state_root() / "app-server" / "control.sock";
    EXPECT_TRUE(dovek_testing::wait_until(
        [&] {
          return dovek_fs::unix_socket::connect(socket).has_value() || process_.wait_exit(std::chrono::milliseconds(0));
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20)));
    auto c = dovek_testing::FrameClient::connect_unix(socket);
    EXPECT_TRUE(c.has_value()) << log();
    if (c) server_.emplace(home, std::move(*c));
  }
  ~Daemon() {
    server_.reset();
    if (!process_.wait_exit(std::chrono::milliseconds(0))) ::kill(process_.pid(), SIGTERM);
    (void)process_.wait_exit();
  }
  FrameServer& server() { return *server_; }
  std::string log() const { return dovek_testing::read_file(home_.home() / "daemon.err"); }

 private:
  const dovek_testing::TempHome& home_;
  dovek_testing::FrameClient process_;
  std::optional<FrameServer> server_;
};

std::string catalog_text(const std::optional<v1::Response>& r) {
  if (!r) return "no reply";
  if (r->error()) return "error: " + r->error()->message;
  if (!r->prompt_catalog_response()) return "another reply";
  std::string out;
  for (const auto& e : r->prompt_catalog_response()->entries) {
    out += e.invocation + (e.kind == v1::PromptCatalogEntryKind::Skill ? " skill" : " command") + " " + e.description +
           ";";
  }
  return out;
}

TEST(NativePromptCatalogTest, EachAgentIsAskedAndAMissingOneIsUnavailable) {
  dovek_testing::TempHome home;
  dovek_testing::HttpServer issuer;
  std::filesystem::create_directories(home.state_root());
  std::ofstream(home.state_root() / "config.toml") << "[development]\nauth_issuer = \"" << issuer.base_url() << "\"\n";
  dovek_testing::write_login(home.state_root(), dovek_testing::test_login(issuer.base_url()));
  const auto bin = home.home() / "agents";
  const auto project = home.home() / "proj";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(project);
  const std::string work = std::filesystem::canonical(project).string();
  for (const char* name : {"codex", "pi", "claude"}) std::filesystem::create_symlink(FAKE_AGENT_BINARY, bin / name);
  // The fake finds its scenario in HOME, which the agent's allow-list keeps.
  dovek_testing::write_file(
      home.home() / "codex.scenario",
      "expect {\"id\":1,\"method\":\"initialize\"}\nwrite {\"id\":1,\"result\":{}}\n"
      "expect {\"method\":\"initialized\"}\n"
      "expect {\"id\":2,\"method\":\"skills/list\"}\n"
      "write {\"id\":2,\"result\":{\"data\":[{\"cwd\":\"" +
          work +
          "\",\"skills\":[{\"name\":\"tidy\",\"description\":\"Tidies\",\"enabled\":true},{\"name\":\"off\"},"
          "{\"name\":\"fix\",\"enabled\":true}]}]}}\n");
  dovek_testing::write_file(
      home.home() / "pi.scenario",
      "expect {\"id\":\"1\",\"type\":\"get_commands\"}\n"
      "write {\"type\":\"response\",\"command\":\"get_commands\",\"id\":\"1\",\"success\":true,\"data\":{\"commands\":"
      "[{\"name\":\"review\",\"description\":\"Reviews\"},{\"name\":\"plan\",\"source\":\"skill\"}]}}\n");

  dovek_testing::write_file(
      home.home() / "claude.scenario",
      "expect {\"type\":\"control_request\",\"request_id\":\"1\",\"request\":{\"subtype\":\"initialize\"}}\n"
      "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"1\","
      "\"response\":{\"commands\":[{\"name\":\"compact\",\"description\":\"Compacts\"},{\"name\":\"docs\"}]}}}\n"
      "expect {\"type\":\"control_request\",\"request_id\":\"2\",\"request\":{\"subtype\":\"get_skills_dialog\"}}\n"
      "write {\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"2\","
      "\"response\":{\"skills\":[{\"name\":\"docs\"}]}}}\n");

  Daemon daemon(home, bin.string() + ":/usr/bin:/bin");
  v1::Request init;
  init.id = 1;
  auto& i = init.set_initialize_request();
  i.client = v1::ClientInfo{.name = "velmora-tui", .version = "1"};
  i.interactive = true;
  i.external_sessions = true;
  auto initialized = daemon.server().call(init);
  ASSERT_TRUE(initialized && initialized->initialize_response()) << daemon.log();
  auto ask = [&](uint64_t id, v1::Backend backend) {
    v1::Request r;
    r.id = id;
    r.set_prompt_catalog_request().set_project() = v1::PromptCatalogProject{.backend = backend, .cwd = work};
    return catalog_text(daemon.server().call(std::move(r)));
  };
  EXPECT_EQ(ask(2, v1::Backend::Codex), "$tidy skill Tidies;$fix skill ;") << daemon.log();
  EXPECT_EQ(ask(3, v1::Backend::Pi), "/review command Reviews;/plan skill ;");
  EXPECT_EQ(ask(4, v1::Backend::ClaudeCode), "/compact command Compacts;/docs skill ;");
  // Every request searches the PATH again: an agent gone from it is not started.
  std::filesystem::remove(bin / "claude");
  EXPECT_EQ(ask(5, v1::Backend::ClaudeCode), "error: Native agent protocol is unavailable");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "claude.scenario.failures"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "codex.scenario.failures"), "");
  EXPECT_EQ(dovek_testing::read_file(home.home() / "pi.scenario.failures"), "");
}

}  // namespace
}  // namespace velmora::cmd::app_server
