/*
 * Exercises the locks on real files under a temporary home, with forked processes where a holder
 * must compete or die, and checks the JSON form of the record on its own. Most lock tests plant or
 * inspect the .lock and .guard files directly, so they fix the on-disk names, modes and bytes as
 * well as the results of acquire. Apart from the test of waiting, acquisitions pass a wait of 0
 * and so fail at once on a guard that is taken.
 */
#include "memory/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <fstream>
#include <thread>

#include "formats/uuid.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::lock {
namespace {

namespace fs = std::filesystem;

using dovek_testing::write_file;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The token "t" is no UUID, so it cannot equal the token of a lock taken by the code under test.
std::string record_at(int64_t acquired_at) {
  return R"({"pid":1,"acquired_at":)" + std::to_string(acquired_at) + R"(,"token":"t"})";
}

class MemoryLockTest : public dovek_testing::TempHomeTest {
 protected:
  store::MemoryStore store() const {
    return store::MemoryStore(*dovek_config::paths::Paths::from_root(state_root()), std::nullopt, true);
  }
  fs::path locks() const { return state_root() / "memories" / "locks"; }
  // Leaves a record as a holder that died would: the guard free, the record in place.
  void leave_record(const std::string& name, const std::string& bytes) {
    // The folder is otherwise made by the first acquire, which these records must precede.
    fs::create_directories(locks());
    write_file(locks() / (name + ".lock"), bytes);
  }
};

TEST_F(MemoryLockTest, TheRecordNamesTheHolderAndGoesOnRelease) {
  auto s = store();
  {
    auto held = MemoryLock::acquire(s, "state", 0);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->path(), locks() / "state.lock");
    std::string text = dovek_testing::read_file(locks() / "state.lock");
    EXPECT_THAT(text, ::testing::MatchesRegex(R"(\{"pid":[0-9]+,"acquired_at":[0-9]+,"token":"[0-9a-f-]+"\})"));
    // The time is copied from the file because the test cannot predict it; the pid and token come
    // from elsewhere, so the comparison still checks them and the exact layout.
    const LockRecord expected{static_cast<uint32_t>(::getpid()), LockRecord::from_json(text)->acquired_at,
                              held->token()};
    EXPECT_EQ(text, expected.to_json());
    EXPECT_TRUE(dovek_formats::is_canonical_uuid(held->token()));
    // A canonical UUID has groups of 8, 4, 4, 4 and 12 digits: 8 + 1 + 4 + 1 puts the version
    // digit at index 14.
    EXPECT_EQ(held->token()[14], '4');
    struct stat st {};
    ASSERT_EQ(::stat((locks() / "state.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((locks() / "state.guard").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Not reentrant: the same process contends like anyone else.
    auto again = MemoryLock::acquire(s, "state", 0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "memory lock is already held: state");
  }
  EXPECT_FALSE(fs::exists(locks() / "state.lock"));
  // The guard outlasts the release; only the record marks a holder.
  EXPECT_TRUE(fs::exists(locks() / "state.guard"));
  EXPECT_TRUE(MemoryLock::acquire(s, "state", 0));
}

// Three pipes set the order: go starts both children together, report brings back one line from
// each, and done keeps the winner holding until both have tried. Without the last, the second
// child could acquire after the first had released, and both would report "ok".
TEST_F(MemoryLockTest, TwoProcessesContendForState) {
  auto s = store();
  int go[2], report[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The block below ends before _exit because _exit runs no destructors: the lock has to be
      // destroyed there for its record to go.
      bool ok = true;
      {
        char c;
        ok = ::read(go[0], &c, 1) == 1;
        auto held = MemoryLock::acquire(s, "state", 0);
        std::string line = (held ? std::string("ok") : held.error().message()) + "\n";
        ok = ok && ::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // Held until both have tried, then released.
        ok = ok && ::read(done[0], &c, 1) == 1;
      }
      ::_exit(ok ? 0 : 2);
    }
  }
  // One byte for each child; a read of one byte leaves the other for its sibling.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  std::string lines;
  // One read may bring one line or both, so line ends are counted. Writes this short to a pipe are
  // atomic, so the two lines cannot mix.
  while (std::count(lines.begin(), lines.end(), '\n') < 2) {
    char buf[256];
    ssize_t n = ::read(report[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    lines.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(::write(done[1], "dd", 2), 2);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int fd : {go[0], go[1], report[0], report[1], done[0], done[1]}) ::close(fd);
  // Either child may win, but exactly one does.
  EXPECT_TRUE(lines == "ok\nmemory lock is already held: state\n" ||
              lines == "memory lock is already held: state\nok\n")
      << lines;
  EXPECT_FALSE(fs::exists(locks() / "state.lock"));
}

// SIGKILL runs no destructors, so the child's record stays while the system drops its guard lock.
// What blocks the next acquire is therefore the record's age alone.
TEST_F(MemoryLockTest, AHolderThatDiedBlocksForItsHour) {
  auto s = store();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto held = MemoryLock::acquire(s, "global", 0);
    if (!held || ::write(report[1], "h", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  char c = 0;
  // Waits until the child really holds the lock; killed earlier, it might leave no record.
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  ::close(report[0]);
  ::close(report[1]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping the child makes sure that it has ended, and its descriptors with it, before the guard
  // is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(locks() / "global.lock"));

  // The guard is free, but the record is less than an hour old.
  auto blocked = MemoryLock::acquire(s, "global", 0);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<MemoryError::LockContended>());
  EXPECT_EQ(blocked.error().message(), "memory lock is already held: global");

  // Ages the record to the exact limit instead of waiting an hour; the comparison in
  // record_is_stale includes that limit.
  leave_record("global", record_at(now() - kStaleAfterSeconds));
  auto taken = MemoryLock::acquire(s, "global", 0);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(LockRecord::from_json(dovek_testing::read_file(locks() / "global.lock"))->token, taken->token());
}

TEST_F(MemoryLockTest, ExistingRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // none: acquired, the record replaced
  };
  // The oversized case is one byte past the 1048576 limit and is stale by its size alone.
  // INT64_MIN would overflow a plain subtraction. In the UTF-8 case 34 bytes precede the bad one,
  // hence index 34; its time of 0 would be stale, but the text is refused before it is parsed.
  const Case cases[] = {
      {"not JSON", "not json", nullptr},
      {"empty object", "{}", nullptr},
      {"from the beginning of time", record_at(INT64_MIN), nullptr},
      {"an hour old", record_at(now() - 3600), nullptr},
      {"in the array form, old", R"([1,0,"t"])", nullptr},
      {"larger than the read bound", std::string(1048577, 'x'), nullptr},
      {"with extra members, fresh", R"({"pid":1,"acquired_at":)" + std::to_string(now()) + R"(,"token":"t","x":[1]})",
       "memory lock is already held: k"},
      {"in the future", record_at(now() + 7200), "memory lock is already held: k"},
      {"not UTF-8", "{\"pid\":1,\"acquired_at\":0,\"token\":\"\xff\"}",
       "invalid utf-8 sequence of 1 bytes from index 34"},
  };
  auto s = store();
  // All cases share the name "k": a lock taken in one round is released at its end, and a refused
  // record is overwritten by the next.
  for (const auto& c : cases) {
    leave_record("k", c.bytes);
    auto r = MemoryLock::acquire(s, "k", 0);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      // A refusal must leave the other holder's record byte for byte as it was.
      EXPECT_EQ(dovek_testing::read_file(locks() / "k.lock"), c.bytes) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      EXPECT_EQ(LockRecord::from_json(dovek_testing::read_file(locks() / "k.lock"))->token, r->token()) << c.what;
    }
  }
}

// The target's time of 0 would make it stale if the link were followed, so the error shows that
// the link itself was judged. Neither the link nor its target may be touched.
TEST_F(MemoryLockTest, ALinkedRecordIsUnsafeAndStays) {
  auto s = store();
  fs::create_directories(locks());
  write_file(home() / "elsewhere", record_at(0));
  fs::create_symlink(home() / "elsewhere", locks() / "state.lock");
  auto r = MemoryLock::acquire(s, "state", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "memory path is unsafe: " + (locks() / "state.lock").string());
  EXPECT_TRUE(fs::is_symlink(locks() / "state.lock"));
  EXPECT_EQ(dovek_testing::read_file(home() / "elsewhere"), record_at(0));
}

// Release compares tokens, so a record overwritten during the hold stays. In the second half the
// record has already gone, and release must cope with finding nothing to read.
TEST_F(MemoryLockTest, ReleaseLeavesAnotherHoldersRecord) {
  auto s = store();
  const std::string theirs = record_at(now());
  {
    auto held = MemoryLock::acquire(s, "state", 0);
    ASSERT_TRUE(held);
    write_file(held->path(), theirs);
  }
  EXPECT_EQ(dovek_testing::read_file(locks() / "state.lock"), theirs);
  {
    auto held = MemoryLock::acquire(s, "gone", 0);
    ASSERT_TRUE(held);
    fs::remove(held->path());
  }
  EXPECT_FALSE(fs::exists(locks() / "gone.lock"));
}

// The name is checked after the folders are made but before the guard is created, so the locks
// folder exists and is empty.
TEST_F(MemoryLockTest, ABadNameTouchesNoLockFile) {
  auto s = store();
  for (const char* name : {"a.b", "a/b", ""}) {
    auto r = MemoryLock::acquire(s, name, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<MemoryError::InvalidPathComponent>()) << name;
  }
  EXPECT_EQ(MemoryLock::acquire(s, "a.b", 0).error().message(),
            "memory path component is invalid: memory_lock_name contains disallowed character '.'; allowed: "
            "[A-Za-z0-9_-]");
  EXPECT_TRUE(fs::is_empty(locks()));
}

TEST_F(MemoryLockTest, AWaitOutlastsAHolderThatLetsGo) {
  auto s = store();
  auto held = MemoryLock::acquire(s, "global", 0);
  ASSERT_TRUE(held);
  // The lock moves into the thread inside an optional, so that reset can release it at a chosen
  // moment; the lambda is mutable for that reason.
  std::thread holder([h = std::make_optional(std::move(*held))]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.reset();
  });
  // Starts while the guard is held and polls for up to 2 seconds, well past the holder's 300
  // milliseconds. The holder removes its record before unlocking the guard, so no fresh record is
  // left to contend with.
  auto waited = MemoryLock::acquire(s, "global", 2);
  holder.join();
  EXPECT_TRUE(waited) << waited.error().message();
}

TEST(LockRecordTest, Reading) {
  struct Case {
    const char* text;
    const char* error;  // none: reads as pid 7, acquired_at -3, token "t"
  };
  // Columns count from 1 and mark where the fault becomes known: a missing field at the closing
  // brace, as column 21 of the second object without one, and a duplicate at the end of the second
  // key, column 14. Empty text gives column 0.
  const Case cases[] = {
      {R"({"token":"t","acquired_at":-3,"pid":7})", nullptr},
      {R"( [7,-3,"t"] )", nullptr},
      {R"({"pid":7,"acquired_at":-3,"token":"t","other":{"a":1}})", nullptr},
      {"{}", "missing field `pid` at line 1 column 2"},
      {R"({"pid":7,"token":"t"})", "missing field `acquired_at` at line 1 column 21"},
      {R"({"pid":7,"pid":7,"acquired_at":-3,"token":"t"})", "duplicate field `pid` at line 1 column 14"},
      {R"([7,-3])", "invalid length 2, expected struct LockRecord with 3 elements at line 1 column 6"},
      {R"({"pid":-1,"acquired_at":0,"token":"t"})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"pid":7,"acquired_at":-3,"token":"t"} x)", "trailing characters at line 1 column 40"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = LockRecord::from_json(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, (LockRecord{7, -3, "t"}));
    }
  }
  // The quote and the newline in the token must come out escaped.
  EXPECT_EQ((LockRecord{7, -3, "t\"\n"}).to_json(), R"({"pid":7,"acquired_at":-3,"token":"t\"\n"})");
}

}  // namespace
}  // namespace dovek_memory::lock
