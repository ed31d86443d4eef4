/*
 * Checks root-agent locking on real files in a temporary home. Contention comes from second
 * descriptors in the same process and from a forked child that is killed while holding a lock. To
 * learn whether a lock is held, a test opens the file again and tries lock_file without waiting.
 * Opening with create set to false needs an existing file, so some tests first call
 * lock_inactive_root just to make the files.
 */
#include "session-store/root_lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session-store/log_testing.h"
#include "testing/temp_home.h"

namespace dovek_session_store::root_lifecycle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(RootSessionIdTest, OnlyCanonicalLowercaseUuids) {
  // The cases fail at different stages: braces, dots and the empty id at the component check,
  // "not-a-uuid" at parsing, and the uppercase and unhyphenated forms only at the comparison with
  // canonical text.
  struct Case {
    std::string id, message;
  } cases[] = {
      {std::string(kId), "ok"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E",
       "invalid root-agent presence: root session id must use canonical lowercase UUID form"},
      {"0f8fad5bd9cb469fa16570867728950e",
       "invalid root-agent presence: root session id must use canonical lowercase UUID form"},
      {"{" + std::string(kId) + "}", "root_session_id contains disallowed character '{'; allowed: [A-Za-z0-9_-]"},
      {"../etc", "root_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"", "root_session_id must not be empty"},
      {"not-a-uuid", "invalid root-agent presence: root session id must be a UUID"},
  };
  for (const auto& c : cases) {
    auto r = validate_root_session_id(c.id);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.message) << c.id;
  }
}

class LifecycleLockTest : public dovek_testing::TempHomeTest {
 protected:
  fs::path agents() { return state_root() / "root-agents"; }
  fs::path active() { return agents() / std::string(kId) / "active.lock"; }
};

TEST_F(LifecycleLockTest, FirstLockCreatesTheDirectoryAndItsOwnerOnlyLockFiles) {
  {
    auto lock = lock_inactive_root(agents(), kId).value();
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->root_dir(), agents() / std::string(kId));
    for (const auto& f : {state_root() / "root-agents.lock", active(), agents() / std::string(kId) / "enqueue.lock"}) {
      struct stat st;
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    // While held, the lifecycle lock keeps every other taker out.
    auto other = open_private_lock(state_root() / "root-agents.lock", /*create=*/false).value();
    // A separate open of the file conflicts with the held lock even within one process, so no
    // second process is needed here.
    EXPECT_FALSE(lock_file(other, /*wait=*/false).value());
  }
  auto other = open_private_lock(state_root() / "root-agents.lock", /*create=*/false).value();
  EXPECT_TRUE(lock_file(other, /*wait=*/false).value()) << "dropping the lock released it";
  EXPECT_EQ(open_private_lock(state_root() / "missing.lock", /*create=*/false).error().kind(),
            dovek_fs::io::ErrorKind::NotFound);
}

TEST_F(LifecycleLockTest, ALiveRootIsLeftAloneAndAKilledOneIsNot) {
  // The returned lock is a temporary and is gone at the end of this statement; what remains are
  // the lock files.
  ASSERT_TRUE(lock_inactive_root(agents(), kId).value());
  auto held = open_private_lock(active(), /*create=*/false).value();
  ASSERT_TRUE(lock_file(held, /*wait=*/false).value());
  // Comes back only after the retries have run out, since the holder does not let go.
  EXPECT_FALSE(lock_inactive_root(agents(), kId).value()) << "live: another handle holds active.lock";
  // Releases the lock so that the child can take it. Doing so before the fork also matters because
  // a child inherits open descriptors, and the lock would live on in its copy.
  held = dovek_fs::file::Fd();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // Opens the file anew in the child, so the lock hangs on a descriptor that only the child has.
    auto fd = open_private_lock(active(), /*create=*/false);
    // The byte is sent only once the lock is held; the parent's read waits for it, so no sleep is
    // needed to order the two.
    if (fd && lock_file(*fd, /*wait=*/false).value_or(false)) (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(lock_inactive_root(agents(), kId).value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has returned by now, so the child is gone and its descriptors are closed. The lock
  // file itself still exists: the lock decides, not the file.
  EXPECT_TRUE(lock_inactive_root(agents(), kId).value()) << "the killed process's lock went with it";
  ::close(ready[0]);
  ::close(ready[1]);
}

// A descriptor number that is open nowhere: unlocking it fails with EBADF.
dovek_fs::file::Fd unopened() { return dovek_fs::file::Fd(1 << 20); }

TEST_F(LifecycleLockTest, AFailedUnlockIsLoggedAndTheOtherLocksAreStillReleased) {
  fs::path root_dir = agents() / std::string(kId);
  ASSERT_TRUE(lock_inactive_root(agents(), kId).value());  // makes the files
  struct Case {
    // When false, only the mailbox descriptor is bad; when true, all three are. The expected
    // warnings are listed in the order in which the destructor unlocks.
    bool all_fail;
    std::vector<std::string> warned;
  } cases[] = {
      {false, {"retention: failed to unlock root-agent mailbox"}},
      {true,
       {"retention: failed to unlock root-agent mailbox", "retention: failed to unlock inactive root-agent session",
        "retention: failed to unlock root-agent lifecycle"}},
  };
  for (const auto& c : cases) {
    dovek_log::Capture log;
    {
      auto lifecycle = c.all_fail ? unopened() : lock_lifecycle(agents()).value();
      auto active_fd = c.all_fail ? unopened() : open_private_lock(active(), /*create=*/false).value();
      if (!c.all_fail) {
        // open_private_lock does not lock, so this is done by hand; lock_lifecycle already returns
        // a locked descriptor.
        ASSERT_TRUE(lock_file(active_fd, /*wait=*/false).value());
      }
      // Built directly, because lock_inactive_root would only hand over working descriptors. It is
      // destroyed at the end of this block, before the log is read.
      InactiveRootLock lock(root_dir, std::move(lifecycle), std::move(active_fd), unopened());
    }
    std::vector<std::string> warned;
    for (const auto& e : log.events()) {
      if (e.message.starts_with("retention: failed to unlock ")) {
        warned.push_back(e.message);
        EXPECT_EQ(e.level, dovek_log::Level::Warn);
        EXPECT_EQ(log_testing::field(e, "error"), "Bad file descriptor (os error 9)");
      }
    }
    EXPECT_EQ(warned, c.warned);
    // Matters most in the first case: the mailbox unlock fails first, and the two real locks
    // behind it must still come free.
    for (const auto& f : {state_root() / "root-agents.lock", active()}) {
      auto other = open_private_lock(f, /*create=*/false).value();
      EXPECT_TRUE(lock_file(other, /*wait=*/false).value()) << f << " still held";
    }
  }
}

TEST_F(LifecycleLockTest, LinksAndBadPathsAreRefused) {
  fs::create_directories(state_root());
  // The target does not exist. Following the link while creating the file would make it, so the
  // check that "elsewhere" is still absent shows that the link was not followed.
  fs::create_symlink(home() / "elsewhere", state_root() / "root-agents.lock");
  EXPECT_EQ(lock_lifecycle(agents()).error().message(),
            "private file path is not a regular file: " + (state_root() / "root-agents.lock").string());
  EXPECT_FALSE(fs::exists(home() / "elsewhere"));
  EXPECT_EQ(lock_lifecycle("/").error().message(), "root agents has no parent");
  // The link is still in place, yet the error is about the id: validation comes before any lock is
  // touched. "BAD" has only allowed characters, so it fails at parsing.
  EXPECT_EQ(lock_inactive_root(agents(), "BAD").error().message(),
            "invalid root-agent presence: root session id must be a UUID");
}

}  // namespace
}  // namespace dovek_session_store::root_lifecycle
