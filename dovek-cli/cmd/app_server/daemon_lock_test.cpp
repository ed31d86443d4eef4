/*
 * Checks the lock against a forked child and within one process: a second taker is refused while
 * the first descriptor lives and admitted once it is gone, and a success leaves just the taker's
 * pid inside a private folder.
 */
#include "dovek-cli/cmd/app_server/daemon_lock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace velmora::cmd::app_server::daemon {
namespace {

// Runs `acquire_lock` in a child process: 0 when it got the lock, 1 when it was refused as
// running, 2 for another failure.
int lock_in_child(const DaemonPaths& paths) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto held = acquire_lock(paths);
    // _Exit skips the exit handlers and stdio buffers inherited from the test process, which
    // belong to the parent.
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
    // The holder's own process is refused too, so the lock must belong to the open file; a
    // per-process POSIX record lock would be granted here.
    auto again = acquire_lock(paths);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "A Dovek daemon is already running");
    // The refused attempt leaves the holder's pid in place.
    EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(::getpid()));
  }
  // The descriptor went with the scope above; the leftover file and its old pid don't block a new
  // holder.
  EXPECT_EQ(lock_in_child(paths), 0);
}

TEST(DaemonLock, OldContentIsReplacedAndAnOpenFolderMadePrivate) {
  dovek_testing::TempDir dir;
  auto paths = DaemonPaths::create(dir.path() / "state");
  std::filesystem::create_directories(paths.dir);
  ::chmod(paths.dir.c_str(), 0755);
  // Longer than a pid, so a write without truncation would leave a visible tail.
  std::ofstream(paths.lock) << "123456789012345678901234567890\n";
  auto held = acquire_lock(paths);
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_EQ(dovek_testing::read_file(paths.lock), std::to_string(::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat(paths.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velmora::cmd::app_server::daemon
