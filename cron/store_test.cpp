#include "cron/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testing/temp_home.h"

namespace dovek_cron::store {
namespace {

namespace fs = std::filesystem;

// Whether another open file description could take the lock now.
bool free_for_others(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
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
  std::optional<StoreLock> first(*StoreLock::acquire(store));
  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = StoreLock::acquire(store);
    got = l.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  first.reset();
  second.join();
  EXPECT_TRUE(got);
}

TEST(StoreLock, AFolderThatCannotBeMadeIsAnIoError) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto l = StoreLock::acquire(dir.path() / "file" / "jobs.json");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().io()->kind(), dovek_fs::io::ErrorKind::NotADirectory) << l.error().message();
}

}  // namespace
}  // namespace dovek_cron::store
