#include "daemon-link/lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/lock.h"
#include "testing/temp_home.h"

namespace dovek_daemon_link {
namespace {

// Runs `acquire_lock` in a child process: 0 when it got the lock, 1 when it was refused as
// running, 2 for another failure.
int lock_in_child(const DaemonPaths& paths) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = acquire_lock(paths);
    std::_Exit(held ? 0 : held.error().message == kAlreadyRunning ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonLock, OneHolderAtATime) {
  dovek_testing::TempDir dir;
  auto paths = DaemonPaths::create(dir.path() / "state");
  {
    auto held = acquire_lock(paths);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(paths.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    EXPECT_EQ(lock_in_child(paths), 1);
    auto again = acquire_lock(paths);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "A Dovek daemon is already running");
    // The refused attempt leaves the holder's pid in place.
    EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(::getpid()));
  }
  EXPECT_EQ(lock_in_child(paths), 0);
}

// Another process holds the lock for a moment while a daemon starts. A looker (the file names no
// live process) does not refuse the start; a daemon that serves (the file names it) does, even
// when it lets go within the start's retries: the start must not take over from a daemon that is
// stopping.
TEST(DaemonLock, AMomentaryHolderRefusesTheStartOnlyWhenItIsADaemon) {
  const struct {
    std::string content;
    int expected;
  } cases[] = {
      {"", 0},
      {"2147483647", 0},  // no such process
      {std::to_string(::getpid()), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("content " + c.content);
    dovek_testing::TempDir dir;
    auto paths = DaemonPaths::create(dir.path() / "state");
    std::filesystem::create_directories(paths.dir);
    std::ofstream(paths.lock) << c.content;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      auto fd = dovek_fs::lock::lock_exclusive(paths.lock);
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      ::usleep(30'000);
      std::_Exit(fd ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(lock_in_child(paths), c.expected);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

TEST(DaemonLock, OldContentIsReplacedAndAnOpenFolderMadePrivate) {
  dovek_testing::TempDir dir;
  auto paths = DaemonPaths::create(dir.path() / "state");
  std::filesystem::create_directories(paths.dir);
  ::chmod(paths.dir.c_str(), 0755);
  std::ofstream(paths.lock) << "123456789012345678901234567890\n";
  auto held = acquire_lock(paths);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(paths.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(ReadLockPid, NoFileOrNoHolderIsNoDaemon) {
  dovek_testing::TempDir dir;
  auto lock = dir.path() / "daemon.lock";
  auto missing = read_lock_pid(lock);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(lock));  // never created

  std::ofstream(lock) << "4242";
  auto stale = read_lock_pid(lock);
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_FALSE(*stale);
  EXPECT_EQ(dovek_testing::read_file(lock), "4242");
  // The test released the lock it took: a real holder still gets it.
  EXPECT_TRUE(*dovek_fs::lock::try_lock_exclusive(lock));
}

// A FIFO where the lock belongs, nobody at its other end: no command waits for one.
TEST(DaemonLock, AFifoInItsPlaceHoldsNothing) {
  dovek_testing::TempDir dir;
  auto paths = DaemonPaths::create(dir.path());
  std::filesystem::create_directories(paths.dir);
  ASSERT_EQ(::mkfifo(paths.lock.c_str(), 0600), 0);
  auto pid = read_lock_pid(paths.lock);
  ASSERT_TRUE(pid) << pid.error().display();
  EXPECT_FALSE(*pid);
  auto held = acquire_lock(paths);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "No such device or address (os error 6)");
}

// The lock of a daemon that was killed still names it. Many lookers at once (statuses, starts,
// stops) each try the lock only for a moment, and none of them takes another for the daemon:
// one that did would tell a daemon that is gone as running, and a stop would signal its pid.
TEST(ReadLockPid, LookersAtOnceSeeNoDaemonInAStaleLock) {
  dovek_testing::TempDir dir;
  auto lock = dir.path() / "daemon.lock";
  std::ofstream(lock) << "4242";
  std::atomic<int> seen_running{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 8; ++t)
    lookers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto pid = read_lock_pid(lock);
        if (!pid) {
          failed.fetch_add(1);
        } else if (*pid) {
          seen_running.fetch_add(1);
        }
      }
    });
  for (auto& t : lookers) t.join();
  EXPECT_EQ(seen_running.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // A daemon still takes it once they are done, and a looker then sees that daemon.
  auto held = dovek_fs::lock::try_lock_exclusive(lock);
  ASSERT_TRUE(held && *held);
  auto pid = read_lock_pid(lock);
  ASSERT_TRUE(pid) << pid.error().display();
  EXPECT_EQ(*pid, 4242u);
}

TEST(ReadLockPid, ContentUnderAHeldLock) {
  struct Case {
    std::string content;
    std::optional<uint32_t> pid;
    std::string error;
  };
  const std::string starting(kStillStarting), invalid(kInvalidPid);
  const Case cases[] = {
      {"4242", 4242, ""},
      {"  4242 \n", 4242, ""},
      {"+4242", 4242, ""},
      {"\u2003"
       "77\n",
       77, ""},  // Unicode white space is trimmed too
      {"4294967295", 4294967295u, ""},
      {"", std::nullopt, starting + ": cannot parse integer from empty string"},
      {" \n", std::nullopt, starting + ": cannot parse integer from empty string"},
      {"+", std::nullopt, starting + ": invalid digit found in string"},
      {" + \n", std::nullopt, starting + ": invalid digit found in string"},
      {"-4242", std::nullopt, starting + ": invalid digit found in string"},
      {"4242x", std::nullopt, starting + ": invalid digit found in string"},
      {"++4", std::nullopt, starting + ": invalid digit found in string"},
      {"4294967296", std::nullopt, starting + ": number too large to fit in target type"},
      {"1", std::nullopt, invalid},
      {"0", std::nullopt, invalid},
  };
  for (const auto& c : cases) {
    dovek_testing::TempDir dir;
    auto lock = dir.path() / "daemon.lock";
    auto held = dovek_fs::lock::try_lock_exclusive(lock);
    ASSERT_TRUE(held && *held);
    std::ofstream(lock) << c.content;
    auto got = read_lock_pid(lock);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().display();
      EXPECT_EQ(*got, c.pid) << c.content;
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().display(), c.error) << c.content;
    }
  }
}

}  // namespace
}  // namespace dovek_daemon_link
