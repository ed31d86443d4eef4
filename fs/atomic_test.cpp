/*
 * Drives the owner-only and whole-file writers against real files and reads the outcome back from
 * disk. Besides each call's result the tests look at modes, contents and directory listings, so a
 * temporary file left behind shows up as an extra name. Failure cases also check that what was
 * there before is untouched. Where the umask matters a test sets it for the whole process and puts
 * it back before asserting.
 */
#include "fs/atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_home.h"

namespace dovek_fs::atomic {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;

// Uses lstat, so a symbolic link reports itself and not its target. The mask 07777 drops the file
// type but keeps the setuid, setgid and sticky bits, so a stray one fails a comparison with 0700.
// The check is EXPECT because a fatal ASSERT cannot stand in a function that returns a value.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so the
// bytes can be read as soon as this returns.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Sorted because directory_iterator promises no order; tests can then compare the whole list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EnsurePrivateDir, CreatesOrTightensToOwnerOnly) {
  dovek_testing::TempDir tmp;
  fs::path created = tmp.path() / "new";
  ASSERT_TRUE(ensure_private_dir(created));
  EXPECT_EQ(mode_of(created), 0700u);

  // One mode is too open and the other lacks the owner's write bit. Merely masking with 0700 would
  // turn 0755 into 0700 but leave 0500 as it is, so the pair shows that the mode is set exactly.
  // The names use decimal: 0755 gives "m493" and 0500 gives "m320".
  for (unsigned before : {0755u, 0500u}) {
    fs::path d = tmp.path() / ("m" + std::to_string(before));
    fs::create_directory(d);
    ::chmod(d.c_str(), before);
    ASSERT_TRUE(ensure_private_dir(d));
    EXPECT_EQ(mode_of(d), 0700u) << before;
  }
}

TEST(EnsurePrivateDir, RefusesLinksAndFilesAndMissingParents) {
  dovek_testing::TempDir tmp;
  fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(real, link);

  // The link leads to a real directory with mode 0755. That mode must survive, which shows the
  // link was not followed to tighten its target.
  auto r = ensure_private_dir(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "private directory path is not a directory: " + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(mode_of(real), 0755u);

  fs::path file = tmp.path() / "file";
  write_file(file, "x");
  ASSERT_FALSE(ensure_private_dir(file));

  // Two levels are missing and only the last may be created, so the call fails and must not leave
  // the first one behind.
  fs::path deep = tmp.path() / "missing" / "child";
  auto missing = ensure_private_dir(deep);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), io::ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(CreatePrivateDirs, MakesEveryLevelUnderTheRootOwnerOnly) {
  dovek_testing::TempDir tmp;
  // "up" is missing as well, so the call has to make an ancestor of the root before the root
  // itself.
  const fs::path root = tmp.path() / "up" / "root";
  ASSERT_TRUE(create_private_dirs(root, root / "a" / "b"));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "a"), 0700u);
  EXPECT_EQ(mode_of(root / "a" / "b"), 0700u);
  // The root counts as lying under itself, and directories that already exist are no error.
  ASSERT_TRUE(create_private_dirs(root, root));
  auto outside = create_private_dirs(root, tmp.path() / "elsewhere");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "directory is not under the state root");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST(EnsurePrivateFile, TightensExistingRegularFilesOnly) {
  dovek_testing::TempDir tmp;
  fs::path missing = tmp.path() / "missing";
  ASSERT_TRUE(ensure_private_file(missing));
  EXPECT_FALSE(fs::exists(missing));

  fs::path file = tmp.path() / "file";
  write_file(file, "x");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(ensure_private_file(file));
  EXPECT_EQ(mode_of(file), 0600u);

  // A directory stands in for anything that exists but is not a regular file.
  auto r = ensure_private_file(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "private file path is not a regular file: " + tmp.path().string());
}

TEST(AtomicWritePrivate, ReplacesWholeFileOwnerOnlyAndLeavesNoTemporary) {
  dovek_testing::TempDir tmp;
  fs::path dir = tmp.path() / "state";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  fs::path target = dir / "meta.json";
  // The old content is longer than the new on purpose: writing in place without truncating would
  // leave "new content that is longer".
  write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);

  ASSERT_TRUE(atomic_write_private_detailed(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"meta.json"});

  // A umask that takes the owner's write bit does not change the mode.
  mode_t old_mask = ::umask(0277);
  // Under umask 0277 a file asked for as 0600 is created as 0400, so ending at 0600 requires
  // setting the mode after creation. The mask is restored before the assertion, since a failed
  // ASSERT returns from the test and would leave it set for later ones.
  auto again = atomic_write_private_detailed(target, "again");
  ::umask(old_mask);
  ASSERT_TRUE(again);
  EXPECT_EQ(mode_of(target), 0600u);

  // The parent is created when missing (but not its ancestors).
  fs::path fresh = tmp.path() / "fresh" / "a.json";
  // The length is given because a string built from the bare literal would stop at the leading NUL
  // and be empty. The read back shows that bytes are counted, not ended by a NUL.
  ASSERT_TRUE(atomic_write_private_detailed(fresh, std::string("\0bin", 4)));
  EXPECT_EQ(read_file(fresh), std::string("\0bin", 4));
}

TEST(AtomicWritePrivate, RefusesSymbolicLinkTargetBeforeWriting) {
  dovek_testing::TempDir tmp;
  fs::path dest = tmp.path() / "dest";
  write_file(dest, "keep");
  ::chmod(dest.c_str(), 0644);
  fs::path link = tmp.path() / "link";
  fs::create_symlink(dest, link);

  // The refusal must come before any change: the link stays a link, its destination keeps content
  // and mode, and no temporary file appears in the directory.
  auto r = atomic_write_private_detailed(link, "evil");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().committed);
  EXPECT_EQ(r.error().error.message(), "private file path is not a regular file: " + link.string());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(dest), "keep");
  EXPECT_EQ(mode_of(dest), 0644u);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"dest", "link"}));
}

// A write made ready ahead replaces the target as the one-step writer does, checks the target
// only when it commits, and leaves no temporary file behind whichever way it ends.
TEST(PreparedPrivateWrite, CommitsLikeTheOneStepWriterAndCleansUp) {
  dovek_testing::TempDir tmp;
  fs::path dir = tmp.path() / "state";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  fs::path target = dir / "meta.json";
  write_file(target, "old content that is longer");
  ::chmod(target.c_str(), 0644);

  auto prepared = PreparedPrivateWrite::prepare(target);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(entries(dir).size(), 2u);  // the target and the temporary file
  EXPECT_EQ(read_file(target), "old content that is longer");
  auto committed = prepared->commit("new");
  ASSERT_TRUE(committed) << committed.error().error.message();
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"meta.json"});
  // A second commit must fail without disturbing what the first one published.
  EXPECT_FALSE(prepared->commit("twice"));
  EXPECT_EQ(read_file(target), "new");

  // Dropped before it commits.
  { ASSERT_TRUE(PreparedPrivateWrite::prepare(target)); }
  // The unnamed result is destroyed within its own statement, and its destructor takes the
  // temporary file away.
  EXPECT_EQ(entries(dir), std::vector<std::string>{"meta.json"});

  // The target turned into a link between the two steps: refused when it commits.
  auto late = PreparedPrivateWrite::prepare(target);
  ASSERT_TRUE(late);
  fs::path dest = tmp.path() / "dest";
  write_file(dest, "keep");
  // The swap happens after prepare has succeeded, so only a check made inside commit can notice
  // it.
  fs::remove(target);
  fs::create_symlink(dest, target);
  auto r = late->commit("evil");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().committed);
  EXPECT_EQ(r.error().error.message(), "private file path is not a regular file: " + target.string());
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(read_file(dest), "keep");
  EXPECT_EQ(entries(dir), std::vector<std::string>{"meta.json"});

  EXPECT_EQ(PreparedPrivateWrite::prepare("/").error().message(), "atomic_write_private target has no parent");
}

// Bytes staged ahead are what a commit of the same bytes puts in place; a commit of other bytes
// puts those in, none of the staged ones left over.
TEST(PreparedPrivateWrite, StagedBytesCommitAsTheyAreOrGiveWayToOthers) {
  dovek_testing::TempDir tmp;
  fs::path target = tmp.path() / "meta.json";
  write_file(target, "old");
  struct Case {
    std::string staged, committed;
  };
  // In the second case the staged bytes are longer than the committed ones. Writing "short" over
  // "longer staged bytes" without truncating would publish "shortr staged bytes".
  for (const Case& c : {Case{"staged bytes", "staged bytes"}, Case{"longer staged bytes", "short"}}) {
    auto prepared = PreparedPrivateWrite::prepare(target);
    ASSERT_TRUE(prepared);
    ASSERT_TRUE(prepared->stage(c.staged));
    // The refused second call must not spoil the first: the commit below still has to succeed.
    EXPECT_FALSE(prepared->stage(c.staged));  // once
    EXPECT_EQ(read_file(target), "old") << "staging leaves the target alone";
    // This is the split a lock holder uses: replace the target under the lock, then sync the
    // directory after letting go.
    ASSERT_TRUE(prepared->commit(c.committed, /*sync_dir=*/false));
    ASSERT_TRUE(prepared->sync_parent());
    EXPECT_EQ(read_file(target), c.committed);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"meta.json"});
    // Puts the old content back, so that the next case's check that staging leaves the target
    // alone means something.
    write_file(target, "old");
  }
}

TEST(AtomicWriters, RejectBadTargetsWithExactMessages) {
  // std::filesystem gives "/" as its own parent path, so testing for an empty parent alone would
  // not catch this target.
  auto root = atomic_write_private_detailed("/", "x");
  ASSERT_FALSE(root);
  EXPECT_FALSE(root.error().committed);
  EXPECT_EQ(root.error().error.kind(), io::ErrorKind::InvalidInput);
  EXPECT_EQ(root.error().error.message(), "atomic_write_private target has no parent");
  // The implicit conversion keeps the I/O error and drops `committed`.
  io::IoError converted = root.error();
  EXPECT_EQ(converted.message(), "atomic_write_private target has no parent");

  dovek_testing::TempDir tmp;
  // The file name of this path is "..", which is not empty yet names no file. "a" does not exist
  // either, so InvalidInput rather than NotFound shows that the path itself was judged.
  auto dotdot = atomic_write(tmp.path() / "a" / "..", "x");
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(dotdot.error().kind(), io::ErrorKind::InvalidInput);
  EXPECT_EQ(dotdot.error().message(), "atomic_write target has no file name");

  // The explicit length keeps the NUL and the "b" after it. Passed on as a C string, the path
  // would end at "/a" and a different file would be touched.
  fs::path with_nul(tmp.path().string() + std::string("/a\0b", 4));
  EXPECT_EQ(ensure_private_file(with_nul).error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(atomic_write(with_nul, "x").error().message(), "file name contained an unexpected NUL byte");
}

TEST(AtomicWrite, TakesUmaskModeAndCleansUpWhenRenameFails) {
  dovek_testing::TempDir tmp;
  fs::path target = tmp.path() / "state.json";
  // The old file is made 0600 while the result must be 0666 less 022, which is 0644: the mode
  // comes from the umask and not from the file being replaced.
  write_file(target, "old");
  ::chmod(target.c_str(), 0600);
  mode_t old_mask = ::umask(022);
  auto r = atomic_write(target, "new");
  ::umask(old_mask);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0644u);

  // A non-empty directory in the target's place makes the rename fail.
  fs::path blocked = tmp.path() / "blocked";
  fs::create_directories(blocked / "inside");
  ASSERT_FALSE(atomic_write(blocked, "x"));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"blocked", "state.json"}));
}

// Concurrent writers of one target must each publish a whole file of their own; a shared
// temporary name would let one writer truncate or steal another's file.
TEST(AtomicWrite, ConcurrentWritersNeverMixContents) {
  dovek_testing::TempDir tmp;
  fs::path target = tmp.path() / "shared.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::vector<std::string> contents;
  // Each writer has its own letter and its own length, from 65536 bytes of 'a' to 65536 + 7 * 777
  // = 70975 bytes of 'h'. A mixed or cut file therefore equals none of them.
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string(64 * 1024 + w * 777, static_cast<char>('a' + w)));

  // The unary plus turns each lambda into a plain function pointer. Without it the two would have
  // different types and the braced list could not be deduced.
  for (auto* writer :
       {+[](const fs::path&p, const std::string&s) { return atomic_write(p, s).has_value(); },
        +[](const fs::path&p, const std::string&s) { return atomic_write_private_detailed(p, s).has_value(); }}) {
    // One counter per thread: separate int elements may be written at the same time without a
    // lock, and they are read only after the joins.
    std::vector<int> failures(kWriters, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      // `w` is captured by value because the loop goes on changing it; what is captured by
      // reference outlives the threads, which are joined below.
      threads.emplace_back([&, w] {
        for (int i = 0; i < kRounds; ++i) {
          if (!writer(target, contents[w])) ++failures[w];
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
    // Which writer replaces the target last is not determined, so any one of the contents is right
    // as long as it is whole.
    std::string final_content = read_file(target);
    EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"shared.json"});
  }
}

}  // namespace
}  // namespace dovek_fs::atomic
