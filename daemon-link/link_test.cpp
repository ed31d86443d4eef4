// The chat's link against the real program started as the daemon, and against stand-ins of older
// and newer daemons.

#include "daemon-link/link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/lock.h"
#include "dovek-client/transport.h"
#include "fs/unix_socket.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_daemon_link {
namespace {

namespace v1 = dovek_protocol::v1;
using namespace std::chrono_literals;
using Kind = DaemonFailure::Kind;

class DaemonLinkTest : public dovek_testing::TempHomeTest {
 protected:
  ~DaemonLinkTest() override { fake::stop_daemon(paths); }

  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  DaemonLink link(std::filesystem::path executable = VELMORA_BINARY) {
    return DaemonLink(paths, std::nullopt, {.executable = std::move(executable), .env = fake::daemon_env(home())});
  }
  std::optional<uint32_t> holder() const { return *read_lock_pid(paths.lock); }

  dovek_async::Runtime rt{2, 2};
  DaemonPaths paths = DaemonPaths::create(state_root());
};

v1::WorkingSession session(std::string cwd, std::vector<int32_t> kinds, std::vector<std::string> commands = {}) {
  v1::WorkingSession s;
  s.thread_id = "t-" + cwd;
  s.cwd = std::move(cwd);
  for (int32_t k : kinds) s.kinds.push_back(v1::WorkKind{k});
  s.background_commands = std::move(commands);
  return s;
}

// The live processes serving as a daemon from `home`, its working folder.
std::vector<pid_t> daemons_of(const std::filesystem::path& home) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = dovek_testing::read_file(entry.path() / "cmdline");
    if (cmdline.find(std::string("app-server\0--listen\0unix", 24)) == std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", ec) != home) continue;
    out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST(VersionCheck, AgainstThisProgram) {
  struct Case {
    std::string version;
    int32_t protocol;
    VersionCheck want;
  };
  const Case cases[] = {
      {"0.1.116", 52, VersionCheck::Current},          {"0.1.116", 51, VersionCheck::NeedsUpdate},
      {"0.1.117", 52, VersionCheck::Current},          {"0.1.117", 53, VersionCheck::Newer},
      {"0.1.115", 52, VersionCheck::NeedsUpdate},      {"", 52, VersionCheck::NeedsUpdate},
      {"0.1.116+b1", 52, VersionCheck::Current},       {"0.1.116+b1", 53, VersionCheck::Newer},
      {"0.1.116-rc.1", 52, VersionCheck::NeedsUpdate},
  };
  for (const auto& c : cases) EXPECT_EQ(check_version(c.version, c.protocol), c.want) << c.version << " " << c.protocol;
}

TEST(UpdateNotice, WhatTheReplacementTells) {
  const std::vector<v1::WorkingSession> turn = {session("/w/a", {1, 4}, {"npm run dev", "make watch"})};
  EXPECT_EQ(update_notice("0.1.100", true, turn, 1),
            "The Dovek daemon restarted from Velmora 0.1.100 for this update. The turn in /w/a continues there. It "
            "stopped `npm run dev` in /w/a. It stopped `make watch` in /w/a.");
  EXPECT_EQ(update_notice("0.1.100", true, {}, 2), std::nullopt);
  EXPECT_EQ(update_notice("0.1.100", false, turn, 1),
            "The Dovek daemon restarted from Velmora 0.1.100, which could not hand its work over: 1 session there "
            "stopped. Open them again with /resume to continue.");
  EXPECT_EQ(update_notice("0.1.100", false, {}, 3),
            "The Dovek daemon restarted from Velmora 0.1.100, which could not hand its work over: 3 sessions there "
            "stopped. Open them again with /resume to continue.");
  EXPECT_EQ(update_notice("0.1.100", false, {}, 0), std::nullopt);
}

TEST_F(DaemonLinkTest, TryConnectGivesUpAtOnceOrAfterHalfASecond) {
  dovek_testing::TempDir dir;
  const auto socket = dir.path() / "s.sock";
  EXPECT_FALSE(run(try_connect(socket)));  // nothing there

  // A backlog of one, taken: the next connection waits in vain.
  auto listener = dovek_fs::unix_socket::listen(socket, 0600, /*backlog=*/0);
  ASSERT_TRUE(listener);
  auto first = run(try_connect(socket));
  ASSERT_TRUE(first);
  auto filler = dovek_fs::unix_socket::connect_now(socket);
  const auto t0 = std::chrono::steady_clock::now();
  auto none = run(try_connect(socket));
  const auto waited = std::chrono::steady_clock::now() - t0;
  if (filler) {
    EXPECT_FALSE(none);
    EXPECT_GE(waited, 450ms);
  }
  ::close(*listener);
}

TEST_F(DaemonLinkTest, InitializeSendsTheTerminalIdentityAndRefusesAnotherReply) {
  {
    fake::FakeDaemon d(paths, {.version = "0.1.116"});
    auto fd = run(try_connect(paths.control_socket));
    ASSERT_TRUE(fd);
    auto ex = rt.executor();
    auto started = dovek_client::SessionClient::create(ex, dovek_client::transport::unix(ex, std::move(*fd)));
    auto r = run(initialize(std::nullopt, started.client));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->server->version, "0.1.116");
    auto sent = d.initialize_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].client->name, "velmora-tui");
    EXPECT_EQ(sent[0].client->version, "0.1.116");
    EXPECT_FALSE(sent[0].plugin_organization);
    EXPECT_TRUE(sent[0].interactive && sent[0].native_approvals && sent[0].external_sessions &&
                sent[0].answers_user_input);
  }
  fake::FakeDaemon other(paths, {.initialize = fake::DaemonSpec::Initialize::OtherReply});
  auto fd = run(try_connect(paths.control_socket));
  ASSERT_TRUE(fd);
  auto ex = rt.executor();
  auto started = dovek_client::SessionClient::create(ex, dovek_client::transport::unix(ex, std::move(*fd)));
  auto r = run(initialize(std::string("org-1"), started.client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dovek_client::ClientError::unreadable());
  EXPECT_EQ(other.initialize_requests().at(0).plugin_organization, "org-1");
}

TEST_F(DaemonLinkTest, StartsTheDaemonOnceAndUsesItAfterwards) {
  auto l = link();
  auto first = run(l.ensure_current_quietly());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->server_version, "0.1.116");
  EXPECT_EQ(first->protocol_version, 52);
  EXPECT_FALSE(first->notice);
  const auto pid = holder();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, static_cast<uint32_t>(::getpid()));

  auto second = run(l.ensure_current_quietly());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(holder(), pid);
  auto running = run(l.connect_if_running());
  EXPECT_TRUE(running);
}

// Chats starting together against no daemon each start one; one of them takes the lock and
// serves, the others give up, and every chat is connected to that one.
TEST_F(DaemonLinkTest, ManyChatsStartingAtOnceShareOneDaemon) {
  constexpr int kChats = 8;
  std::vector<std::future<std::optional<std::string>>> chats;
  for (int i = 0; i < kChats; ++i)
    chats.push_back(std::async(std::launch::async, [this]() -> std::optional<std::string> {
      dovek_async::Runtime own{1, 1};
      auto l = link();
      auto c = dovek_testing::block_on_value(own.executor(), l.ensure_current_quietly());
      if (!c) return std::nullopt;
      return c->initialized.installation_id;
    }));
  for (auto& c : chats) {
    auto served = c.get();
    ASSERT_TRUE(served);
  }
  const auto pid = holder();
  ASSERT_TRUE(pid);
  // The children that lost end once they find the lock taken; only the holder stays.
  std::vector<pid_t> alive;
  for (int i = 0; i < 400; ++i) {
    alive = daemons_of(home());
    if (alive.size() <= 1) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(alive, std::vector<pid_t>{static_cast<pid_t>(*pid)});
}

// A daemon killed outright leaves its socket file and its pid in the lock; the next chat finds
// nobody on the socket, starts a daemon that replaces both, and is connected to it.
TEST_F(DaemonLinkTest, AKilledDaemonsLeftoversAreReplacedByTheNextStart) {
  auto l = link();
  auto first = run(l.ensure_current_quietly());
  ASSERT_TRUE(first) << first.error().text();
  const auto killed = holder();
  ASSERT_TRUE(killed);
  ASSERT_EQ(::kill(static_cast<pid_t>(*killed), SIGKILL), 0);
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !holder(); }, 10s));
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(paths.control_socket)));
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(*killed));

  auto again = run(l.ensure_current_quietly());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->server_version, "0.1.116");
  const auto fresh = holder();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *killed);
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(*fresh));
}

// A home so deep that the control socket's path does not fit a socket address: the daemon cannot
// bind it and ends, so the chat's start fails, and nothing is left serving or holding the lock.
TEST_F(DaemonLinkTest, ASocketPathTooLongToBindIsADaemonThatCouldNotStart) {
  const auto deep = home() / std::string(100, 'd');
  std::filesystem::create_directories(deep);
  const auto files = DaemonPaths::create(deep / ".velmora");
  ASSERT_GT(files.control_socket.string().size(), 103u);
  DaemonLink l(files, std::nullopt, {.executable = VELMORA_BINARY, .env = fake::daemon_env(deep)});
  auto c = run(l.ensure_current_quietly());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::CouldNotStart);
  EXPECT_NE(dovek_testing::read_file(files.log).find("socket path is longer than 103 bytes"), std::string::npos)
      << dovek_testing::read_file(files.log);
  EXPECT_FALSE(*read_lock_pid(files.lock));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(files.control_socket)));
}

TEST_F(DaemonLinkTest, WithoutADaemonTheReasonForTheTerminal) {
  // Not running: nothing is started for a query.
  auto l = link();
  auto query = run(l.connect_if_running());
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error().kind, Kind::CouldNotStart);
  EXPECT_FALSE(std::filesystem::exists(paths.lock));

  // Stopped by the user: not started behind their back.
  std::filesystem::create_directories(paths.dir);
  std::ofstream(paths.stop_marker) << "";
  auto stopped = run(l.ensure_current_quietly());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, Kind::Stopped);
  EXPECT_EQ(stopped.error().text(), "the Dovek daemon was stopped (velmora app-server start runs it again)");
  std::filesystem::remove(paths.stop_marker);

  // A daemon that cannot start: each failure is a loss, and the third makes it unsteady.
  dovek_testing::TempDir dir;
  auto broken = link(dir.path() / "missing-program");
  for (int i = 0; i < 3; ++i) {
    auto failed = run(broken.ensure_current_quietly());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::CouldNotStart);
  }
  auto away = run(broken.ensure_current_quietly());
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().kind, Kind::KeepsGoingAway);
  EXPECT_EQ(away.error().text(), "the Dovek daemon keeps going away; it is tried again in a minute");
}

TEST_F(DaemonLinkTest, AnOlderDaemonHandsItsTurnOverToTheNewOne) {
  std::vector<std::string> told;
  std::optional<uint32_t> new_pid;
  {
    fake::FakeDaemon old(paths, {.version = "0.1.100",
                                 .protocol = 25,
                                 .working = 1,
                                 .sessions = {session("/w/a", {1, 4}, {"npm run dev", "make watch"})},
                                 .leave_after = 100ms});
    auto l = link();
    auto c = run(l.ensure_current([&](const std::string& t) { told.push_back(t); }));
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(old.shutdown_upgrade(), true);
    EXPECT_TRUE(old.left());
    EXPECT_EQ(c->server_version, "0.1.116");
    EXPECT_EQ(c->notice,
              "The Dovek daemon restarted from Velmora 0.1.100 for this update. The turn in /w/a continues there. It "
              "stopped `npm run dev` in /w/a. It stopped `make watch` in /w/a.");
    new_pid = holder();
  }
  EXPECT_EQ(told, std::vector<std::string>{"Updating the Dovek daemon from Velmora 0.1.100; it lets a running turn "
                                           "finish first (up to a minute)."});
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(DaemonLinkTest, AnOlderDaemonWithoutHandOverIsReplacedAndItsSessionsNamed) {
  fake::FakeDaemon old(paths, {.version = "0.1.90", .protocol = 24, .working = 3, .sessions = {}});
  std::vector<std::string> told;
  auto l = link();
  auto c = run(l.ensure_current([&](const std::string& t) { told.push_back(t); }));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(old.shutdown_upgrade(), false);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(c->notice,
            "The Dovek daemon restarted from Velmora 0.1.90, which could not hand its work over: 3 sessions there "
            "stopped. Open them again with /resume to continue.");
}

TEST_F(DaemonLinkTest, ANewerDaemonIsUsedOnlyWithThisProtocol) {
  {
    fake::FakeDaemon newer(paths, {.version = "0.1.117", .protocol = 53});
    auto c = run(link().ensure_current_quietly());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Kind::Newer);
    EXPECT_EQ(c.error().text(), "the Dovek daemon runs a newer Velmora (0.1.117); restart velmora");
    EXPECT_FALSE(newer.shutdown_upgrade());
  }
  fake::FakeDaemon same_protocol(paths, {.version = "0.1.117", .protocol = 52});
  auto c = run(link().ensure_current_quietly());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server_version, "0.1.117");
  EXPECT_FALSE(same_protocol.shutdown_upgrade());
}

TEST_F(DaemonLinkTest, ARefusedShutdownIsNotUpdatedAndAHangUpIsALeave) {
  {
    fake::FakeDaemon refusing(paths,
                              {.version = "0.1.100", .protocol = 25, .shutdown = fake::DaemonSpec::Shutdown::Refuse});
    auto c = run(link().ensure_current_quietly());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Kind::NotUpdated);
    EXPECT_EQ(c.error().version, "0.1.100");
    EXPECT_FALSE(refusing.left());
  }
  fake::FakeDaemon leaving(paths,
                           {.version = "0.1.100", .protocol = 25, .shutdown = fake::DaemonSpec::Shutdown::HangUp});
  auto c = run(link().ensure_current_quietly());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server_version, "0.1.116");
  EXPECT_FALSE(c->notice);  // nothing listed, nothing to tell
}

TEST_F(DaemonLinkTest, ADaemonThatDoesNotLeaveIsNotUpdated) {
  // It answers the shutdown but keeps its lock past the deadline.
  fake::FakeDaemon old(paths, {.version = "0.1.100", .protocol = 52, .leave_after = 20s});
  auto c = run(link().ensure_current_quietly());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::NotUpdated);
  EXPECT_EQ(c.error().text(),
            "the Dovek daemon runs Velmora 0.1.100 and did not restart for this update (velmora app-server restart "
            "restarts it)");
}

TEST_F(DaemonLinkTest, ReopeningBacksOffAQuarterSecondPerRecentLoss) {
  fake::FakeDaemon d(paths, {.version = "0.1.116"});
  auto l = link();
  for (int loss = 1; loss <= 3; ++loss) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(l.back_off_after_loss())) << loss;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms * loss) << loss;
  }
  // Three recent losses: straight to the terminal, without waiting.
  auto fourth = run(l.back_off_after_loss());
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->kind, Kind::KeepsGoingAway);
  auto c = run(l.ensure_current_quietly());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::KeepsGoingAway);
}

// Each reason's sentence, the daemon's version exactly as it reported it.
TEST(DaemonUnavailableMessage, EachReasonHasItsSentence) {
  const std::filesystem::path log = "/home/u/.velmora/logs/daemon.log";
  const std::vector<std::pair<DaemonFailure, std::string>> rows = {
      {{Kind::CouldNotStart, ""}, "The Dovek daemon could not start; see /home/u/.velmora/logs/daemon.log."},
      {{Kind::NotUpdated, "0.1.115-beta+7"},
       "The Dovek daemon runs an older Velmora (0.1.115-beta+7) and did not restart for this update. Restart it with "
       "`velmora app-server restart`, then try again."},
      {{Kind::Newer, "0.2.0"},
       "The Dovek daemon runs a newer Velmora (0.2.0); use that version's `velmora remote-control`."},
      {{Kind::Stopped, ""}, "The Dovek daemon was stopped; start it with `velmora app-server start`."},
      {{Kind::KeepsGoingAway, ""}, "The Dovek daemon keeps going away; see /home/u/.velmora/logs/daemon.log."},
  };
  for (const auto& [failure, text] : rows) EXPECT_EQ(daemon_unavailable_message(failure, log), text);
}

// A log path whose bytes are not UTF-8 is named in its display form, so the sentence stays text.
TEST(DaemonUnavailableMessage, ALogPathOfOtherBytesIsShownAsText) {
  const std::filesystem::path log = "/home/\xff\xfe/.velmora/logs/daemon.log";
  EXPECT_EQ(daemon_unavailable_message({Kind::CouldNotStart, ""}, log),
            "The Dovek daemon could not start; see /home/\uFFFD\uFFFD/.velmora/logs/daemon.log.");
  EXPECT_EQ(daemon_unavailable_message({Kind::KeepsGoingAway, ""}, log),
            "The Dovek daemon keeps going away; see /home/\uFFFD\uFFFD/.velmora/logs/daemon.log.");
}

}  // namespace
}  // namespace dovek_daemon_link
