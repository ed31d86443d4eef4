/*
 * Tests the two file locks kept beside a cron store: the store's own lock, whose second taker
 * waits, and the lock of a single run, whose second taker is turned away at once. A lock's state
 * is checked from outside by opening the same file again, since flock ties a lock to the open file
 * description and so conflicts even within one process. The run lock is also taken in a forked
 * child that is then killed, to show that a process's death frees it. Every test works in a
 * temporary folder of its own.
 */
#include "cron/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/temp_home.h"

namespace dovek_cron::store {
namespace {

namespace fs = std::filesystem;
using dovek_formats::Timestamp;

// Whether another open file description could take the lock now.
bool free_for_others(const fs::path& p) {
  // Without O_CREAT a missing file gives false, so a true result also proves that the lock file
  // exists.
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of blocking the test. A lock won here goes
  // again with the close below.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(StoreLock, HeldBesideTheStoreUntilDroppedAndNeverDeleted) {
  dovek_testing::TempDir dir;
  fs::path store = dir.path() / "cron" / "projects" / "app-0123abcd.json";
  fs::path lock = dir.path() / "cron" / "projects" / "app-0123abcd.lock";
  EXPECT_EQ(lock_path(store), lock);
  {
    auto held = StoreLock::acquire(store);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(fs::is_regular_file(lock)) << "missing folders are created";
    EXPECT_FALSE(free_for_others(lock));
    // flock is advisory, so this plain write succeeds while the lock is held. The text is a marker
    // that a truncating open would wipe out.
    std::ofstream(lock) << "left by someone";
  }
  EXPECT_TRUE(free_for_others(lock));
  auto again = StoreLock::acquire(store);
  ASSERT_TRUE(again);
  std::ifstream in(lock);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "left by someone") << "the lock file is opened without truncation";
}

TEST(StoreLock, ASecondHolderWaitsForTheFirst) {
  dovek_testing::TempDir dir;
  fs::path store = dir.path() / "jobs.json";
  // The optional lets the test drop the lock at a chosen point with reset(), not only at the end
  // of the scope.
  std::optional<StoreLock> first(*StoreLock::acquire(store));
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = StoreLock::acquire(store);
    got = l.has_value();
  });
  // The pause gives a taker that does not wait the time to set the flag. A slow thread start
  // cannot fail the test, because the flag has to be false here either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  first.reset();
  second.join();
  EXPECT_TRUE(got);
}

TEST(StoreLock, AFolderThatCannotBeMadeIsAnIoError) {
  dovek_testing::TempDir dir;
  // A regular file stands where the store's parent folder would have to be, so creating that
  // folder must fail.
  std::ofstream(dir.path() / "file") << "x";
  auto l = StoreLock::acquire(dir.path() / "file" / "jobs.json");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().io()->kind(), dovek_fs::io::ErrorKind::NotADirectory) << l.error().message();
}

// A run's lock tells a live run from one whose runner is gone: held by its claimer until dropped
// (a process's death drops it too), looked at without being made, and removed when the run's end
// is recorded, while the store's lock keeps every claim out.
TEST(RunLock, HeldByTheClaimerUntilDroppedAndRemovedWhenTheRunEnds) {
  dovek_testing::TempDir dir;
  const fs::path store = dir.path() / "cron" / "projects" / "app-0123abcd.json";
  const fs::path run = dir.path() / "cron" / "projects" / "app-0123abcd.0a1b2c3d.lock";
  ASSERT_TRUE(run_lock_path(store, "0a1b2c3d"));
  EXPECT_EQ(*run_lock_path(store, "0a1b2c3d"), run);
  EXPECT_FALSE(RunLock::held_elsewhere(store, "0a1b2c3d"));
  EXPECT_FALSE(fs::exists(run.parent_path())) << "a look makes nothing";
  {
    auto held = RunLock::try_acquire(store, "0a1b2c3d");
    // The result has two layers: the outer one is empty on an error, the inner one when somebody
    // else holds the lock.
    ASSERT_TRUE(held && *held) << (held ? "held" : held.error().message());
    EXPECT_TRUE(RunLock::held_elsewhere(store, "0a1b2c3d"));
    EXPECT_FALSE(free_for_others(run));
    auto second = RunLock::try_acquire(store, "0a1b2c3d");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "one holder at a time, in one process too";
    EXPECT_FALSE(RunLock::held_elsewhere(store, "ffff0000")) << "each job has its own";
  }
  EXPECT_FALSE(RunLock::held_elsewhere(store, "0a1b2c3d"));
  EXPECT_TRUE(free_for_others(run));

  // A process that dies holding it lets go of it.
  int taken[2];
  // The pipe orders the two processes: the parent reads the child's byte before it looks at the
  // lock, so it cannot look too early.
  ASSERT_EQ(::pipe(taken), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(taken[0]);
    auto held = RunLock::try_acquire(store, "0a1b2c3d");
    const char said = held && *held ? 'y' : 'n';
    (void)!::write(taken[1], &said, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(taken[1]);
  char said = 0;
  // The parent has closed its write end, so a child that dies before writing makes this read
  // return 0 and fail the assertion instead of blocking forever.
  ASSERT_EQ(::read(taken[0], &said, 1), 1);
  ::close(taken[0]);
  EXPECT_EQ(said, 'y');
  EXPECT_TRUE(RunLock::held_elsewhere(store, "0a1b2c3d"));
  ::kill(child, SIGKILL);
  int status = 0;
  // SIGKILL takes effect at some later moment. Once waitpid returns, the child is gone and its
  // descriptors are closed, so the next check does not race with its death.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(RunLock::held_elsewhere(store, "0a1b2c3d"));

  // Recording the run's end removes its lock file, also when the job went meanwhile.
  auto loaded = CronStore::load(store);
  ASSERT_TRUE(loaded);
  auto id = loaded->add(*schedule::CronSchedule::from_str("* * * * *"), "p", dir.path(), true, std::nullopt,
                        Timestamp::from_unix(1'700'000'000));
  ASSERT_TRUE(id && loaded->save());
  // The first id is a job in the store, the second was never added to it and plays the job that
  // went meanwhile.
  for (const std::string& job : {*id, std::string("0a1b2c3d")}) {
    auto held = RunLock::try_acquire(store, job);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(fs::exists(*run_lock_path(store, job)));
    // The run lock is still held by this loop at this point, so the file is removed under its
    // holder. Only the job that is in the store gives a result, but the lock file goes in both
    // cases.
    auto finished = CronStore::finish_job(store, job, std::nullopt, Timestamp::from_unix(1'700'000'100), 0);
    EXPECT_EQ(finished.has_value(), job == *id) << job;
    EXPECT_FALSE(fs::exists(*run_lock_path(store, job))) << job;
  }
}

TEST(RunLock, AnIdThatCannotNameAFileIsRefused) {
  dovek_testing::TempDir dir;
  const fs::path store = dir.path() / "jobs.json";
  for (std::string bad : {"", "../../x", "ABCDEF12", "abc"}) {
    auto held = RunLock::try_acquire(store, bad);
    ASSERT_FALSE(held) << bad;
    EXPECT_EQ(held.error().message(), "invalid cron job id: " + bad);
    // A look at a bad id says "not held" and reports no error, unlike the attempt to take the
    // lock.
    EXPECT_FALSE(RunLock::held_elsewhere(store, bad));
  }
  // Neither call may leave a file behind for a refused id.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace dovek_cron::store
