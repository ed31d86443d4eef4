/*
 * Runs the update lock against real files, folders and FIFOs in temporary folders, with age_file
 * moving modification times back in place of waiting two hours. The cases tell apart the layers of
 * what acquire returns: an error, an empty optional for a lock held elsewhere, or a lock object
 * that deletes its file when destroyed. The last case forks eight processes, releases them
 * together through a pipe and counts their exit codes.
 */
#include "updater/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string_view>

#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_updater::lock {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// last_write_time takes a time of the file clock, which need not share its epoch with
// system_clock, so the current time is read from that clock here.
void age_file(const fs::path& p, std::chrono::system_clock::duration age) {
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(p, now - age);
}

TEST(UpdateLock, HeldWhileAliveAndRemovedOnDrop) {
  dovek_testing::TempDir dir;
  fs::path path = dir.path() / "update/update.lock";
  {
    auto lock = UpdateLock::acquire(path);
    ASSERT_TRUE(lock && *lock);
    std::string text = dovek_testing::read_file(path);
    // The time it was taken is a count of seconds.
    const std::string head = "{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"acquired_at\": ";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with("\n}")) << text;
    const auto stamp = std::string_view(text).substr(head.size(), text.size() - head.size() - 2);
    EXPECT_TRUE(!stamp.empty() && std::all_of(stamp.begin(), stamp.end(), dovek_text::is_ascii_digit)) << text;
    // O_EXCL finds the file even when this same process made it, so the call succeeds with an
    // empty optional.
    auto second = UpdateLock::acquire(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
  }
  EXPECT_FALSE(fs::exists(path));
  // A lock whose file someone already deleted drops quietly.
  auto lock = UpdateLock::acquire(path);
  ASSERT_TRUE(lock && *lock);
  fs::remove(path);
}

TEST(UpdateLock, AgeDecidesStaleness) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(is_stale(now - seconds(7199), now));
  // The limit itself is still fresh, since the age must exceed 7200 seconds; one millisecond more
  // tips it over.
  EXPECT_FALSE(is_stale(now - seconds(7200), now));
  EXPECT_TRUE(is_stale(now - seconds(7200) - std::chrono::milliseconds(1), now));
  EXPECT_FALSE(is_stale(now + seconds(100000), now));

  dovek_testing::TempDir dir;
  fs::path path = dir.path() / "update.lock";
  std::ofstream(path) << "{}";
  // This leaves one second for acquire to look before the file crosses the limit.
  age_file(path, seconds(7199));
  auto held = UpdateLock::acquire(path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  EXPECT_EQ(dovek_testing::read_file(path), "{}");
  age_file(path, seconds(7201));
  auto taken = UpdateLock::acquire(path);
  ASSERT_TRUE(taken && *taken);
  EXPECT_NE(dovek_testing::read_file(path), "{}");
}

// Whatever sits at the lock's path is the lock: held elsewhere while fresh, and answered so
// without anything else being written in the update folder.
TEST(UpdateLock, AnythingAtThePathIsAHeldLock) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::chrono::seconds age;
  };
  const Case cases[] = {
      {"fresh file", [](const fs::path& p) { std::ofstream(p) << "{}"; }, seconds(0)},
      {"fresh FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, seconds(0)},
      {"fresh folder", [](const fs::path& p) { fs::create_directory(p); }, seconds(0)},
      {"stale folder, which cannot be removed", [](const fs::path& p) { fs::create_directory(p); }, seconds(7201)},
  };
  for (const auto& c : cases) {
    dovek_testing::TempDir dir;
    const fs::path path = dir.path() / "update.lock";
    c.make(path);
    age_file(path, c.age);
    // O_CREAT with O_EXCL gives EEXIST for whatever is there without opening it, so the FIFO
    // cannot block the call. For the stale folder the removal fails, the second creation meets
    // EEXIST again, and the lock counts as held.
    auto held = UpdateLock::acquire(path);
    ASSERT_TRUE(held) << c.name << ": " << held.error().message();
    EXPECT_FALSE(*held) << c.name;
    // Fresh entries are answered before the side lock is reached, so the folder must hold nothing
    // but the entry itself.
    if (c.age == seconds(0)) {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"update.lock"}) << c.name;
    }
  }
}

TEST(UpdateLock, ErrorsReachTheCaller) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto under_file = UpdateLock::acquire(dir.path() / "file/update.lock");
  EXPECT_FALSE(under_file);
  // Root passes over permission bits, so the read-only folder would not refuse it.
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "ro");
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = UpdateLock::acquire(dir.path() / "ro/update.lock");
    EXPECT_FALSE(denied);
    fs::permissions(dir.path() / "ro", fs::perms::owner_all);
  }
}

// Processes that start together on one lock file: exactly one holds it, fresh or stale.
TEST(UpdateLock, RacingProcessesHoldItOnce) {
  for (bool stale : {false, true}) {
    dovek_testing::TempDir dir;
    fs::path path = dir.path() / "update.lock";
    if (stale) {
      std::ofstream(path) << "{}";
      age_file(path, std::chrono::hours(3));
    }
    // The pipe is a starting gate: each child blocks in read until every write end is closed. That
    // is why a child first closes its own inherited copy; otherwise the parent's close would not
    // end the read.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);
        auto lock = UpdateLock::acquire(path);
        if (!lock) ::_exit(2);
        if (!*lock) ::_exit(1);
        ::usleep(300 * 1000);  // hold it while the others try
        // _exit runs no destructors, so the lock has to be dropped by hand for its file to go
        // away.
        lock->reset();
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    // Exit code 0 is a holder, 1 a busy answer and 2 an error. A child that failed with 2 would
    // show up as fewer than seven busy ones.
    int holders = 0, busy = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++holders;
      if (WEXITSTATUS(status) == 1) ++busy;
    }
    EXPECT_EQ(holders, 1) << (stale ? "stale" : "fresh");
    EXPECT_EQ(busy, 7);
    EXPECT_FALSE(fs::exists(path));
  }
}

}  // namespace
}  // namespace dovek_updater::lock
