/*
 * Checks reading and appending on real files in a temporary home, comparing whole files byte for
 * byte. A forked process holds the scope lock where a test needs to show what is refused before
 * the lock is tried. Failed appends are checked for the file they leave as well as for their
 * message.
 */
#include "memory/store/curated.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "memory/lock.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_memory::store::curated {
namespace {

namespace fs = std::filesystem;
using dovek_memory::curated::CuratedMemory;

using dovek_testing::write_file;

// Uses lstat, so a link would show its own mode and not its target's. The mask drops the file type
// and keeps the permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Another process holding a memory lock until the object goes.
class HeldElsewhere {
 public:
  // Returns only after the child has reported, so the lock is already held when the test goes on.
  // The child sends 'n' when it could not take it, which fails the test.
  HeldElsewhere(const MemoryStore& store, const std::string& name) {
    EXPECT_EQ(::pipe(report_), 0);
    EXPECT_EQ(::pipe(done_), 0);
    child_ = ::fork();
    if (child_ == 0) {
      bool ok;
      {
        auto held = lock::MemoryLock::acquire(store, name, 0);
        char c = held ? 'y' : 'n';
        // The child waits here for the destructor's byte. The lock is released at the end of this
        // block, before the process exits.
        ok = ::write(report_[1], &c, 1) == 1 && ::read(done_[0], &c, 1) == 1;
      }
      dovek_testing::exit_child(ok ? 0 : 2);
    }
    char c = 0;
    EXPECT_EQ(::read(report_[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
  }
  // Both processes keep both ends of the pipes open, so closing one would not wake the child and a
  // byte has to be sent. Waiting for its exit ensures that the lock is released once the object is
  // gone.
  ~HeldElsewhere() {
    EXPECT_EQ(::write(done_[1], "d", 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {report_[0], report_[1], done_[0], done_[1]}) ::close(fd);
  }

 private:
  pid_t child_ = -1;
  int report_[2] = {-1, -1};
  int done_[2] = {-1, -1};
};

class CuratedStoreTest : public dovek_testing::TempHomeTest {
 protected:
  // Without a project the store still serves the global scope, while calls for the project scope
  // return an error.
  MemoryStore store(bool with_project = true) const {
    auto paths = dovek_config::paths::Paths::from_root(state_root());
    EXPECT_TRUE(paths);
    std::optional<identity::ProjectMemoryIdentity> project;
    if (with_project) project = identity::ProjectMemoryIdentity::from_canonical_root("/srv/app");
    return MemoryStore(*paths, std::move(project), true);
  }
  fs::path global_file() const { return state_root() / "memories" / "MEMORY.md"; }
};

TEST_F(CuratedStoreTest, ReadCuratedParsesWhatIsThere) {
  auto s = store();
  auto none = read_curated(s, MemoryScope::Global);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::create_directories(state_root() / "memories");
  write_file(global_file(), "# Memory\n## Pinned\nkeep\n## Learned\n");
  auto some = read_curated(s, MemoryScope::Global);
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->pinned_body(), "keep\n");

  write_file(global_file(), "# Memory\n## Learned\n");
  EXPECT_EQ(read_curated(s, MemoryScope::Global).error().message(),
            "memory file is malformed: missing ## Pinned heading");
  EXPECT_EQ(read_curated(store(false), MemoryScope::Project).error().message(),
            "project memory is unavailable for this working directory");
}

TEST_F(CuratedStoreTest, AppendCreatesTheFileAndAddsAfterEarlierEntries) {
  auto s = store();
  // Space around the entry is trimmed, and the template supplies the headings.
  ASSERT_TRUE(append_pinned(s, MemoryScope::Global, "  use tabs\n"));
  EXPECT_EQ(dovek_testing::read_file(global_file()), "# Memory\n\n## Pinned\n\nuse tabs\n\n## Learned\n");
  EXPECT_EQ(mode_of(global_file()), 0600u);
  ASSERT_TRUE(append_pinned(s, MemoryScope::Global, "run the formatter"));
  EXPECT_EQ(dovek_testing::read_file(global_file()),
            "# Memory\n\n## Pinned\n\nuse tabs\n\nrun the formatter\n\n## Learned\n");

  ASSERT_TRUE(append_pinned(s, MemoryScope::Project, "project entry"));
  const fs::path project_file = state_root() / "memories" / "projects" / s.project()->key / "MEMORY.md";
  EXPECT_EQ(dovek_testing::read_file(project_file), "# Memory\n\n## Pinned\n\nproject entry\n\n## Learned\n");
  EXPECT_EQ(mode_of(project_file.parent_path()), 0700u);
  // The lock is released: its record is gone.
  EXPECT_FALSE(fs::exists(state_root() / "memories" / "locks" / "global.lock"));
}

TEST_F(CuratedStoreTest, ABadEntryIsRefusedBeforeTheLockOrTheFile) {
  auto s = store();
  // With the lock taken, an entry checked too late would report the lock instead of its own error.
  HeldElsewhere held(s, "global");
  struct Case {
    std::string entry;
    const char* error;
  };
  const Case cases[] = {
      {"a\n## Learned\nb", "memory file is malformed: duplicate ## Learned heading"},
      {" \n ", "memory entry must not be empty"},
      {std::string(8193, 'x'), "memory entry exceeds 8192 bytes"},
      {std::string("keep\0this", 9), "memory entry contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = append_pinned(s, MemoryScope::Global, c.entry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(global_file()));
  EXPECT_EQ(append_pinned(s, MemoryScope::Global, "fine").error().message(), "memory lock is already held: global");
  EXPECT_EQ(append_pinned(store(false), MemoryScope::Project, "fine").error().message(),
            "project memory is unavailable for this working directory");
}

TEST_F(CuratedStoreTest, AFileThatCannotTakeTheEntryIsLeftAsItIs) {
  auto s = store();
  fs::create_directories(state_root() / "memories");
  struct Case {
    std::string file;
    const char* error;
  };
  // 262,144 bytes in all once the 8-byte entry and its blank line are added.
  std::string full = "# Memory\n## Pinned\n" + std::string(262144 - 42, 'x') + "\n## Learned\n";
  // `full` has 262,133 bytes. The append adds 11, the entry's 8 and three newlines, and so ends
  // exactly at the limit; one more "x" makes it 262,145.
  const Case cases[] = {
      {"# Memory\n## Learned\n## Pinned\n", "memory file is malformed: Pinned must appear before Learned"},
      {full + "x", "memory entry exceeds 262144 bytes"},
  };
  for (const Case& c : cases) {
    write_file(global_file(), c.file);
    EXPECT_EQ(append_pinned(s, MemoryScope::Global, "12345678").error().message(), c.error);
    // The old bytes must still be there, so a refused append may not leave a partly written file.
    EXPECT_EQ(dovek_testing::read_file(global_file()), c.file);
  }
  write_file(global_file(), full);
  ASSERT_TRUE(append_pinned(s, MemoryScope::Global, "12345678"));
  EXPECT_EQ(dovek_testing::read_file(global_file()).size(), 262144u);
}

TEST_F(CuratedStoreTest, APendingDeletionIsCompletedFirst) {
  auto s = store();
  ASSERT_TRUE(append_pinned(s, MemoryScope::Global, "before"));
  const fs::path pending = state_root() / "memories" / "pending-forget.json";
  write_file(pending, R"({"text":"before","sources":[],"files":[],"remove_literal":true})");
  ASSERT_TRUE(append_pinned(s, MemoryScope::Global, "after"));
  // Only the text "before" was removed and its line break stayed, hence the additional blank line
  // above the new entry.
  EXPECT_EQ(dovek_testing::read_file(global_file()), "# Memory\n\n## Pinned\n\n\nafter\n\n## Learned\n");
  EXPECT_FALSE(fs::exists(pending));

  // A plan that cannot be carried out stops the append.
  write_file(pending, "{");
  EXPECT_FALSE(append_pinned(s, MemoryScope::Global, "later"));
  EXPECT_EQ(dovek_testing::read_file(global_file()), "# Memory\n\n## Pinned\n\n\nafter\n\n## Learned\n");
}

}  // namespace
}  // namespace dovek_memory::store::curated
