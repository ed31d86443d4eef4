// The server catalog over stand-in desktop servers in the desktop folders of a state root.

#include "dovek-chat/program/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "async/race.h"
#include "async/runtime.h"
#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/link.h"
#include "daemon-link/paths.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::host::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the catalog against fake daemons placed at the socket paths that `list_servers` looks up
// under the temporary home's state root.
class ServerCatalogTest : public dovek_testing::TempHomeTest {
 protected:
  // Blocks the test thread until the listing is done. `into` stores the result in `out`, which is
  // why it can be dereferenced without a check.
  ServerCatalog list(std::optional<PrimaryProbe> primary) {
    std::optional<ServerCatalog> out;
    dovek_async::block_on(rt.executor(), dovek_async::into(list_servers(state_root(), std::move(primary)), out));
    return std::move(*out);
  }
  // Creates the folder for one environment and returns it, so that a test can append the socket
  // name. Modes are set explicitly because `create_directories` is subject to the umask; `desktop`
  // itself stays 0700, and only the environment's folder takes `mode`.
  fs::path desktop_folder(const std::string& environment, unsigned mode = 0700) {
    auto dir = state_root() / "desktop" / environment;
    fs::create_directories(dir);
    ::chmod((state_root() / "desktop").c_str(), 0700);
    ::chmod(dir.c_str(), mode);
    return dir;
  }
  static dovek_daemon_link::fake::DaemonSpec desktop(std::string id) {
    return {.installation_id = std::move(id), .holds_lock = false};
  }
  std::vector<std::string> names(const ServerCatalog& c) {
    std::vector<std::string> out;
    for (const auto& s : c.servers) out.push_back(s.name);
    return out;
  }

  // Drives the listing and also supplies the blocking executor for the real terminal server in the
  // last test.
  dovek_async::Runtime rt{2, 1};
};

TEST_F(ServerCatalogTest, WithoutAPrimaryOnlyTheDesktopServersAreAsked) {
  dovek_daemon_link::fake::FakeDaemon production(desktop_folder("production") / "runtime.sock", {}, desktop("desk-p"));
  desktop_folder("staging");  // a folder without a socket: absent, without a line
  // Production answers and staging has only a folder, so one entry and no lines are expected.
  auto c = list(std::nullopt);
  EXPECT_EQ(names(c), std::vector<std::string>{"production"});
  EXPECT_TRUE(c.unavailable.empty());
  ASSERT_EQ(c.servers.size(), 1u);
  EXPECT_EQ(c.servers[0].initialized.installation_id, "desk-p");
  EXPECT_EQ(c.servers[0].socket, state_root() / "desktop" / "production" / "runtime.sock");
}

// Checks the order, production before staging, and that each socket path is wrapped in the reach
// type of its environment.
TEST_F(ServerCatalogTest, TheStagesSourcesAreTheDesktopServersByEnvironment) {
  namespace reach = dovek_tui::server_session::reach;
  dovek_daemon_link::fake::FakeDaemon production(desktop_folder("production") / "runtime.sock", {}, desktop("desk-p"));
  dovek_daemon_link::fake::FakeDaemon staging(desktop_folder("staging") / "runtime.sock", {}, desktop("desk-s"));
  std::optional<std::vector<dovek_chat::session::catalog::Source>> sources;
  // The temporary callable lives until the end of this full expression, and `block_on` returns
  // within it, so the coroutine's captures stay valid while it runs.
  dovek_async::block_on(rt.executor(), dovek_async::into(stage_sources(state_root())(), sources));
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].reach,
            dovek_tui::server_session::Reach(reach::Desktop{state_root() / "desktop" / "production" / "runtime.sock"}));
  EXPECT_EQ((*sources)[1].reach, dovek_tui::server_session::Reach(
                                     reach::DesktopStaging{state_root() / "desktop" / "staging" / "runtime.sock"}));
}

// Staging has a live server, but its folder is open to others with mode 0755, so the connection is
// refused. Production has no folder at all and therefore leaves no line.
TEST_F(ServerCatalogTest, AServerThatShouldAnswerAndDoesNotIsALine) {
  dovek_daemon_link::fake::FakeDaemon staging(desktop_folder("staging", 0755) / "runtime.sock", {}, desktop("desk-s"));
  // Has to exist before the listing runs, since the warning is logged during it.
  dovek_log::Capture capture;
  auto link = std::make_shared<dovek_daemon_link::DaemonLink>(dovek_daemon_link::DaemonPaths::create(state_root()),
                                                              std::nullopt, dovek_daemon_link::Launch{});
  auto c = list(daemon_probe(link));
  EXPECT_TRUE(c.servers.empty());
  // The primary's line comes first because it is probed before the desktop servers.
  EXPECT_EQ(c.unavailable, (std::vector<std::string>{"Dovek server unavailable", "Desktop (staging) unavailable"}));
  // The daemon that is not running is not started for a listing.
  EXPECT_FALSE(fs::exists(state_root() / "app-server" / "daemon.lock"));
  // Compares the whole field list, so the warning must carry exactly the error and the
  // environment, in that order. The reason appears only in the log, not in `unavailable`.
  bool warned = false;
  for (const auto& e : capture.events())
    if (e.message == "Desktop discovery failed")
      warned = e.fields == std::vector<std::pair<std::string, std::string>>{
                               {"error", "Desktop directory is not private"}, {"environment", "staging"}};
  EXPECT_TRUE(warned);
}

// Uses a real server object for the primary and a fake for production, then repeats the listing
// with primaries that cannot answer.
TEST_F(ServerCatalogTest, ThePrimaryComesFirst) {
  dovek_daemon_link::fake::FakeDaemon production(desktop_folder("production") / "runtime.sock", {}, desktop("desk-p"));
  auto terminal = dovek_app_server::server::Server::create(
      *dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, nullptr,
      dovek_app_server::server::Origin{
          .name = dovek_app_server::server::ServerName::from("here"), .hub = nullptr, .memory = nullptr},
      rt.blocking_executor());
  ASSERT_TRUE(terminal);
  {
    // The inner scope destroys the catalog, and with it the client connected to production, before
    // the loop connects again.
    auto c = list(terminal_probe(*terminal, std::nullopt));
    EXPECT_EQ(names(c), (std::vector<std::string>{"terminal", "production"}));
  }  // the stand-in serves one connection at a time

  // A null server and the desktop probe fail with different texts, yet both give the same line,
  // and production is still listed after the failure.
  for (auto probe : {terminal_probe(nullptr, std::nullopt), desktop_probe()}) {
    auto c = list(probe);
    EXPECT_EQ(c.unavailable, std::vector<std::string>{"Dovek server unavailable"});
    EXPECT_EQ(names(c), std::vector<std::string>{"production"});
  }
}

}  // namespace
}  // namespace dovek_chat::program::host::catalog
