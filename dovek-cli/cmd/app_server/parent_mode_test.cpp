#include "dovek-cli/cmd/app_server/parent_mode.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon-link/lock.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "testing/frame_client.h"
#include "testing/temp_home.h"
#include "velmora-program/machine_label.h"

namespace velmora::cmd::app_server::parent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string body_of(const dovek_protocol::v1::ClientFrame& frame) {
  return dovek_protocol::v1::encode_frame(frame).value().substr(4);
}

std::optional<dovek_protocol::v1::ServerFrame> server_frame(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto decoded = dovek_protocol::v1::decode_server_frame(*body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// The parent's answer to a credential request: the one test login.
std::string credential_reply(const std::string& id) {
  dovek_protocol::v1::ClientFrame reply;
  auto& r = reply.set_credential_reply();
  r.id = id;
  auto& c = r.set_credential();
  c.access_token = "token";
  c.account_id = "issuer\nsubject";
  c.auth_epoch = 3;
  return body_of(reply);
}

// A parent process's view of a real `velmora app-server` in parent mode: the link on the child's
// standard input and output, its clients on the socket the parent chose.
TEST(ParentModeProcess, ServesClientsOnceTheParentServesCredentialsAndEndsWithTheLink) {
  dovek_testing::TempDir home;
  const fs::path top = fs::canonical(home.path());
  const fs::path state = top / "parent-state";
  const fs::path sockets = top / "sockets";
  fs::create_directory(sockets);
  ::chmod(sockets.c_str(), 0700);
  const fs::path socket = sockets / "p.sock";
  // What an update's stop left for this start to carry on.
  fs::create_directories(state / "app-server");
  const fs::path recovery = state / "app-server" / "recovery.json";
  std::ofstream(recovery)
      << R"({"sessions":[{"sessionId":"saved-1","interrupted":true,"goal":false,"stoppedProcesses":[]}]})";
  auto parent = dovek_testing::FrameClient::spawn(
      {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "unix", "--parent-auth-epoch", "3", "--state-dir",
       state.string(), "--api-url", "https://api.example.com", "--search-api-url", "https://search.example.com",
       "--managed-agents-url", "https://agents.example.com", "--parent-socket", socket.string()},
      {"HOME=" + top.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=warn"}, top / "stderr.txt");

  // The server's first word is its credential request, under the parent's epoch.
  auto request = server_frame(parent.read_frame());
  ASSERT_TRUE(request && request->credential_request()) << dovek_testing::read_file(top / "stderr.txt");
  EXPECT_EQ(request->credential_request()->auth_epoch, 3u);
  EXPECT_EQ(dovek_testing::read_file(state / "app-server" / "daemon.lock"), std::to_string(parent.pid()));
  auto second = dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "A Dovek daemon is already running");

  // The socket is bound, but no client is served before the parent has answered.
  auto early = dovek_testing::FrameClient::connect_unix(socket);
  ASSERT_TRUE(early);
  dovek_protocol::v1::ClientFrame early_init;
  early_init.set_request().id = 7;
  early_init.request()->set_initialize_request();
  ASSERT_TRUE(early->write_frame(body_of(early_init)));
  EXPECT_FALSE(early->read_frame(300ms));
  EXPECT_TRUE(fs::exists(recovery));

  ASSERT_TRUE(parent.write_frame(credential_reply(request->credential_request()->id)));
  // The recovered session's resume asks for the account it would resume under before it finds the
  // session is not on this machine.
  auto asked = server_frame(parent.read_frame());
  ASSERT_TRUE(asked && asked->credential_request());
  ASSERT_TRUE(parent.write_frame(credential_reply(asked->credential_request()->id)));

  dovek_protocol::v1::ClientFrame update;
  auto& u = update.set_parent_workspace_update();
  u.id = "w1";
  u.paths = {top.string()};
  ASSERT_TRUE(parent.write_frame(body_of(update)));
  auto updated = server_frame(parent.read_frame());
  ASSERT_TRUE(updated && updated->parent_workspace_updated());
  EXPECT_EQ(updated->parent_workspace_updated()->id, "w1");
  EXPECT_TRUE(updated->parent_workspace_updated()->accepted());

  // Once the parent serves credentials, the recovered sessions are taken (once) and the waiting
  // client is served.
  auto early_answer = server_frame(early->read_frame());
  ASSERT_TRUE(early_answer && early_answer->response());
  EXPECT_EQ(early_answer->response()->id, 7u);
  EXPECT_FALSE(fs::exists(recovery));

  // A client of the parent's is an ordinary connection of the server.
  auto client = dovek_testing::FrameClient::connect_unix(socket);
  ASSERT_TRUE(client);
  dovek_protocol::v1::ClientFrame init;
  init.set_request().id = 1;
  init.request()->set_initialize_request();
  ASSERT_TRUE(client->write_frame(body_of(init)));
  auto answer = server_frame(client->read_frame());
  ASSERT_TRUE(answer && answer->response());
  EXPECT_EQ(answer->response()->id, 1u);
  // Without a name of its own the server presents itself by the machine's name; its version
  // travels in a field of its own.
  const auto* initialized = answer->response()->initialize_response();
  ASSERT_TRUE(initialized && initialized->server);
  EXPECT_EQ(initialized->server->name, velmora_program::machine_label());

  // The parent closing its side ends the server, its socket and its lock.
  parent.close_output();
  EXPECT_EQ(parent.wait_exit(), 0) << dovek_testing::read_file(top / "stderr.txt");
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state)));
}

// A parent-mode server on its socket stopped by a signal ends as the daemon does, before and
// after its parent has served credentials: with status 0, its socket removed and its lock free.
TEST(ParentModeProcess, ASignalEndsTheServerInOrder) {
  const struct {
    int signo;
    bool serving;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGTERM, true}, {SIGINT, true}};
  for (const auto& [signo, serving] : cases) {
    SCOPED_TRACE(std::to_string(signo) + (serving ? " serving" : " starting"));
    dovek_testing::TempDir home;
    const fs::path top = fs::canonical(home.path());
    const fs::path state = top / "parent-state";
    const fs::path sockets = top / "sockets";
    fs::create_directory(sockets);
    ::chmod(sockets.c_str(), 0700);
    const fs::path socket = sockets / "p.sock";
    auto parent = dovek_testing::FrameClient::spawn(
        {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "unix", "--parent-auth-epoch", "3",
         "--state-dir", state.string(), "--api-url", "https://api.example.com", "--search-api-url",
         "https://search.example.com", "--managed-agents-url", "https://agents.example.com", "--parent-socket",
         socket.string()},
        {"HOME=" + top.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=warn"}, top / "stderr.txt");
    auto request = server_frame(parent.read_frame());
    ASSERT_TRUE(request && request->credential_request()) << dovek_testing::read_file(top / "stderr.txt");
    if (serving) {
      ASSERT_TRUE(parent.write_frame(credential_reply(request->credential_request()->id)));
      auto client = dovek_testing::FrameClient::connect_unix(socket);
      ASSERT_TRUE(client);
      dovek_protocol::v1::ClientFrame init;
      init.set_request().id = 1;
      init.request()->set_initialize_request();
      ASSERT_TRUE(client->write_frame(body_of(init)));
      auto answer = server_frame(client->read_frame());
      ASSERT_TRUE(answer && answer->response()) << dovek_testing::read_file(top / "stderr.txt");
    }
    ASSERT_EQ(::kill(parent.pid(), signo), 0);
    EXPECT_EQ(parent.wait_exit(10s), 0) << dovek_testing::read_file(top / "stderr.txt");
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_TRUE(dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state)));
  }
}

TEST(ParentModeProcess, AFrameThatIsNoParentMessageEndsTheServer) {
  dovek_testing::TempDir home;
  const fs::path top = fs::canonical(home.path());
  const fs::path sockets = top / "sockets";
  fs::create_directory(sockets);
  ::chmod(sockets.c_str(), 0700);
  auto parent = dovek_testing::FrameClient::spawn(
      {VELMORA_BINARY, "--trust-workspace", "app-server", "--listen", "unix", "--parent-auth-epoch", "3", "--state-dir",
       (top / "state").string(), "--api-url", "https://api.example.com", "--search-api-url",
       "https://search.example.com", "--managed-agents-url", "https://agents.example.com", "--parent-socket",
       (sockets / "p.sock").string()},
      {"HOME=" + top.string(), "PATH=/usr/bin:/bin", "VELMORA_LOG=warn"}, top / "stderr.txt");
  ASSERT_TRUE(server_frame(parent.read_frame()));
  dovek_protocol::v1::ClientFrame request;
  request.set_request().id = 1;
  ASSERT_TRUE(parent.write_frame(body_of(request)));
  EXPECT_EQ(parent.wait_exit(), 1);
  EXPECT_EQ(dovek_testing::read_file(top / "stderr.txt"), "error: app-server frame is not a valid message\n");
  EXPECT_FALSE(fs::exists(sockets / "p.sock"));
}

}  // namespace
}  // namespace velmora::cmd::app_server::parent
