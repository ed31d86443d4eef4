#include "daemon-link/start.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/fake_daemon_testing.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "testing/temp_home.h"

namespace dovek_daemon_link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpawnDaemonTest : public dovek_testing::TempHomeTest {
 protected:
  [[nodiscard]] std::expected<uint32_t, velmora_program::CliError> spawn(Launch launch,
                                                                         std::chrono::milliseconds limit = 5000ms) {
    std::optional<std::expected<uint32_t, velmora_program::CliError>> out;
    dovek_async::block_on(rt.executor(), dovek_async::into(spawn_daemon(paths, limit, std::move(launch)), out));
    return std::move(*out);
  }
  fs::path script(const std::string& body) {
    auto p = home() / "daemon.sh";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  dovek_async::Runtime rt{2, 1};
  DaemonPaths paths = DaemonPaths::create(state_root());
};

TEST_F(SpawnDaemonTest, WhatKeepsADaemonFromStarting) {
  const auto marker = home() / "ran";
  const auto program = script("touch '" + marker.string() + "'\necho starting >&2\nexit 3\n");
  // Without an absolute HOME nothing is started.
  for (const auto& env :
       {dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, {}), dovek_env::Environment({{"HOME", "relative"}}, {})}) {
    auto r = spawn({.executable = program, .env = env});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not resolve the home folder");
    EXPECT_FALSE(fs::exists(marker));
  }
  // A child that exits at once, well before the deadline; its output is in the log.
  const auto t0 = std::chrono::steady_clock::now();
  auto exited = spawn({.executable = program, .env = fake::daemon_env(home())}, 30000ms);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message,
            "The Dovek daemon exited during startup (exit status: 3); see " + paths.log.string());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(dovek_testing::read_file(paths.log), "starting\n");
  EXPECT_TRUE(fs::exists(marker));

  // One killed outright while it starts: the signal that ended it.
  auto killed = spawn({.executable = script("kill -9 $$\n"), .env = fake::daemon_env(home())}, 30000ms);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message,
            "The Dovek daemon exited during startup (signal: 9 (SIGKILL)); see " + paths.log.string());

  // One that never serves: the deadline.
  auto silent = spawn({.executable = script("sleep 5\n"), .env = fake::daemon_env(home())}, 200ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "The Dovek daemon did not start; see " + paths.log.string());
}

// A FIFO nobody reads where the log belongs: the start fails at once and starts nothing.
TEST_F(SpawnDaemonTest, ALogThatIsAFifoNobodyReadsStartsNothing) {
  const auto marker = home() / "ran";
  fs::create_directories(paths.dir);
  ASSERT_EQ(::mkfifo(paths.log.c_str(), 0600), 0);
  auto r = spawn({.executable = script("touch '" + marker.string() + "'\n"), .env = fake::daemon_env(home())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Cannot open the Dovek daemon's log " + paths.log.string());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SpawnDaemonTest, AStarterWhoseChildLosesTheRaceReturnsTheWinner) {
  // The lock is held and the socket served by another daemon; the started child gives up.
  fake::FakeDaemon winner(paths, {.version = "0.1.116"});
  auto r = spawn({.executable = script("exit 1\n"), .env = fake::daemon_env(home())});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, static_cast<uint32_t>(::getpid()));
}

// Another daemon has taken the lock and not yet written its pid: the started child gives up, and
// its starter waits for that daemon until the deadline rather than tell of its child's exit.
TEST_F(SpawnDaemonTest, AChildLosingToADaemonStillWritingItsPidIsNoFailedStart) {
  fs::create_directories(paths.dir);
  auto held = dovek_fs::file::open(paths.lock, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(held) << held.error().message();
  auto locked = dovek_fs::lock::lock_fd(*held, dovek_fs::lock::Kind::Exclusive, /*wait=*/false);
  ASSERT_TRUE(locked && *locked);
  auto r = spawn({.executable = script("exit 1\n"), .env = fake::daemon_env(home())}, 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The Dovek daemon did not start; see " + paths.log.string());
}

}  // namespace
}  // namespace dovek_daemon_link
