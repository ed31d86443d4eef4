/*
 * Checks the diff builder at three levels: filter_drivers on plain strings, assemble on files in a
 * temporary folder with hand-written tracked text, and collect against the machine's real Git. The
 * fixtures store a canonical root, because the code under test returns canonical paths and
 * compares with them. Expected sections are written out in full in the assemble tests, while the
 * Git tests look for fragments.
 */
#include "dovek-app-server/changes/changes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "testing/temp_home.h"
#include "text/utf8.h"

namespace dovek_app_server::changes {
namespace {

namespace fs = std::filesystem;

// The cases cover dots inside a name, a key with no name, a foreign key, an empty name, a missing
// last NUL, unsorted input and empty input.
TEST(FilterDrivers, NamesRunToTheLastDotOnceEach) {
  using namespace std::string_literals;
  struct Case {
    std::string keys;
    std::vector<std::string> want;
  } cases[] = {
      {"filter.lfs.clean\0filter.lfs.smudge\0filter.lfs.process\0filter.lfs.required\0"s, {"lfs"}},
      {"filter.a.b.clean\0"s, {"a.b"}},
      {"filter.nodot\0other.x.clean\0filter..clean\0"s, {""}},
      {"filter.z.clean\0filter.b.clean"s, {"b", "z"}},
      {""s, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_drivers(c.keys), c.want) << c.keys;
}

class AssembleTest : public ::testing::Test {
 protected:
  // The temporary folder may be reached through a link, and the root reported by assemble has its
  // links resolved.
  void SetUp() override { root = fs::canonical(dir.path()); }
  void write(const std::string& rel, const std::string& bytes) const {
    std::ofstream(root / rel, std::ios::binary) << bytes;
  }
  Changes run(std::string_view tracked, std::string_view untracked, size_t limit = kPatchBudget) const {
    auto r = assemble(root, tracked, untracked, limit);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    // A failed expectation does not end the test, so an empty result stands in for the missing
    // value.
    return r.value_or(Changes{});
  }

  dovek_testing::TempDir dir;
  fs::path root;
};

TEST_F(AssembleTest, UntrackedEntries) {
  write("empty", "");
  write("one", "only line");
  write("two", "a\nb\n");
  // The length is given because the content holds a NUL: without it only "a" would be written and
  // the file would count as text.
  write("nul", std::string("a\0b", 3));
  write("latin", "caf\xe9\n");
  // This file and the next lie on either side of the limit: 524288 bytes are still shown, 524289
  // are reported as binary.
  write("exact", std::string(kUntrackedFileLimit, 'x'));
  write("over", std::string(kUntrackedFileLimit + 1, 'x'));
  // The target need not exist, since a link is described by its target text and is not followed.
  fs::create_symlink("/elsewhere/target", root / "link");
  fs::create_directory(root / "folder");
  struct Case {
    const char* rel;
    std::string want;
  } cases[] = {
      {"empty", "diff --git a/empty b/empty\nnew file mode 100644\n"},
      {"one",
       "diff --git a/one b/one\nnew file mode 100644\n--- /dev/null\n+++ b/one\n@@ -0,0 +1 @@\n+only line\n"
       "\\ No newline at end of file\n"},
      {"two", "diff --git a/two b/two\nnew file mode 100644\n--- /dev/null\n+++ b/two\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"nul", "diff --git a/nul b/nul\nnew file mode 100644\nBinary files /dev/null and b/nul differ\n"},
      {"latin", "diff --git a/latin b/latin\nnew file mode 100644\nBinary files /dev/null and b/latin differ\n"},
      {"over", "diff --git a/over b/over\nnew file mode 100644\nBinary files /dev/null and b/over differ\n"},
      {"link",
       "diff --git a/link b/link\nnew file mode 120000\n--- /dev/null\n+++ b/link\n@@ -0,0 +1 @@\n+/elsewhere/target\n"
       "\\ No newline at end of file\n"},
      {"folder", ""},
      {"vanished", ""},
  };
  // Each name runs alone, ended by a NUL as in Git's listing. "folder" and the never created
  // "vanished" give no text and no error.
  for (const auto& c : cases) EXPECT_EQ(run("", std::string(c.rel) + '\0').diff, c.want) << c.rel;
  // Checked by its ending only, to keep half a megabyte of expected text out of the table.
  EXPECT_TRUE(run("", std::string("exact") + '\0')
                  .diff.ends_with("+" + std::string(kUntrackedFileLimit, 'x') + "\n\\ No newline at end of file\n"));
  // Only the owner's execute bit is set among the three, which is enough for mode 100755.
  fs::permissions(root / "two", fs::perms::owner_all);
  EXPECT_TRUE(run("", std::string("two") + '\0').diff.starts_with("diff --git a/two b/two\nnew file mode 100755\n"));
}

// A link's target is text on the wire: bytes that are not UTF-8 are replaced, so the reply
// still decodes.
TEST_F(AssembleTest, ALinkTargetThatIsNotUtf8IsShownReplaced) {
  // The byte e9 followed by "/" is not valid UTF-8; the expected text has the three-byte
  // replacement character in its place.
  fs::create_symlink("caf\xe9/x", root / "odd");
  const std::string diff = run("", std::string("odd") + '\0').diff;
  EXPECT_EQ(
      diff,
      "diff --git a/odd b/odd\nnew file mode 120000\n--- /dev/null\n+++ b/odd\n@@ -0,0 +1 @@\n+caf\xef\xbf\xbd/x\n"
      "\\ No newline at end of file\n");
  EXPECT_TRUE(dovek_text::is_valid_utf8(diff));
}

TEST_F(AssembleTest, WholeSectionsWithinTheLimit) {
  const std::string a = "diff --git a/a b/a\n+1\n", b = "diff --git a/b b/b\n+2\n", c = "diff --git a/c b/c\n+3\n";
  write("u", "u\n");
  // The leading line stands before the first section and must not reach the diff.
  const std::string tracked = "preamble\n" + a + b + c;
  auto all = run(tracked, std::string("u") + '\0');
  EXPECT_EQ(all.diff.substr(0, a.size() + b.size() + c.size()), a + b + c);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.root, root.string());
  // The third section does not fit: the first two stand, nothing untracked follows.
  auto cut = run(tracked, std::string("u") + '\0', a.size() + b.size() + c.size() - 1);
  // Each section is 22 bytes, so the limit is 65. Two sections make 44, and the third would make
  // 66.
  EXPECT_EQ(cut.diff, a + b);
  EXPECT_TRUE(cut.truncated);
  // "diff --git " inside a line starts no section.
  EXPECT_EQ(run("diff --git a/x b/x\n+see diff --git here\n", "").diff, "diff --git a/x b/x\n+see diff --git here\n");
}

// The listed path lies under the root by name, but its parent resolves to the other temporary
// folder, so the file's content must not appear.
TEST_F(AssembleTest, EntriesWhoseParentLeavesTheRootAreSkipped) {
  dovek_testing::TempDir outside;
  fs::create_directory_symlink(outside.path(), root / "escape");
  std::ofstream(outside.path() / "secret") << "s\n";
  EXPECT_EQ(run("", std::string("escape/secret") + '\0').diff, "");
}

TEST_F(AssembleTest, AnUnreadableFileFailsTheWholeCall) {
  // Permission bits do not stop the superuser from reading, so the expected error could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("locked", "x\n");
  fs::permissions(root / "locked", fs::perms::none);
  // Calls assemble directly, because the run helper expects success.
  auto r = assemble(root, "", std::string("locked") + '\0', kPatchBudget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Could not read locked: Permission denied (os error 13)");
}

// Git of this machine, in a repository made for the test.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(dir.path()); }
  void git(const std::string& args) const {
    // The identity is passed on the command line so that commits work on a machine with no Git
    // user configured.
    const std::string cmd =
        "cd '" + root.string() + "' && git -c user.name=t -c user.email=t@example.com " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << args;
  }
  void write(const std::string& rel, const std::string& text) const { std::ofstream(root / rel) << text; }
  [[nodiscard]] std::expected<std::optional<Changes>, ChangesError> collect_in(const fs::path& folder) {
    // wait blocks the test's thread while the runtime's own threads carry the coroutine and its
    // blocking jobs.
    return dovek_async::spawn(rt.executor(), collect(rt.blocking_executor(), folder, kPatchBudget)).wait();
  }

  dovek_async::Runtime rt{2, 2};
  dovek_testing::TempDir dir;
  fs::path root;
};

TEST_F(CollectTest, StagedUnstagedAndUntrackedFiles) {
  git("init -q");
  write(".gitignore", "*.log\n");
  write("kept.txt", "one\n");
  git("add .gitignore kept.txt");
  git("commit -q -m first");
  write("kept.txt", "one\ntwo\n");  // unstaged
  write("staged.txt", "new\n");
  git("add staged.txt");
  write("loose.txt", "loose\n");  // untracked
  write("noise.log", "ignored\n");
  // A hook and a filter of the repository must not run.
  git("config filter.boom.clean 'touch FILTER_RAN; cat'");
  write(".gitattributes", "*.txt filter=boom\n");
  fs::create_directories(root / ".git" / "hooks");
  // No Git command of the setup follows, so HOOK_RAN too could come only from collect.
  write(".git/hooks/post-index-change", "#!/bin/sh\ntouch HOOK_RAN\n");
  fs::permissions(root / ".git" / "hooks" / "post-index-change", fs::perms::owner_all);
  fs::create_directory(root / "sub");

  // Starts in an empty subfolder: the root and the paths must still be those of the whole
  // repository.
  auto got = collect_in(root / "sub");
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_TRUE(*got);
  const auto& diff = (*got)->diff;
  EXPECT_EQ((*got)->root, root.string());
  EXPECT_FALSE((*got)->truncated);
  EXPECT_NE(diff.find("diff --git a/kept.txt b/kept.txt\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+two\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("diff --git a/staged.txt b/staged.txt\nnew file mode 100644\n"), std::string::npos) << diff;
  EXPECT_NE(diff.find("diff --git a/loose.txt b/loose.txt\nnew file mode 100644\n--- /dev/null\n+++ b/loose.txt\n"
                      "@@ -0,0 +1 @@\n+loose\n"),
            std::string::npos)
      << diff;
  EXPECT_EQ(diff.find("noise.log"), std::string::npos) << diff;
  // Tracked sections come before the untracked ones.
  EXPECT_LT(diff.find("a/staged.txt"), diff.find("a/loose.txt"));
  EXPECT_FALSE(fs::exists(root / "FILTER_RAN"));
  EXPECT_FALSE(fs::exists(root / "HOOK_RAN"));
}

TEST_F(CollectTest, ARepositoryWithoutCommitsAndAFolderOutsideAny) {
  // Runs before init, while the folder is not yet a repository: the call succeeds with an empty
  // optional.
  auto outside = collect_in(root);
  ASSERT_TRUE(outside) << outside.error().text;
  EXPECT_FALSE(*outside);

  git("init -q");
  write("first.txt", "x\n");
  write("caf\xc3\xa9.txt", "y\n");
  git("add first.txt caf\xc3\xa9.txt");
  // Nothing is committed yet, so the staged files are compared with the empty tree and show up as
  // new.
  auto fresh = collect_in(root);
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_NE((*fresh)->diff.find("diff --git a/first.txt b/first.txt\nnew file mode 100644\n"), std::string::npos)
      << (*fresh)->diff;
  // Paths are not quoted.
  EXPECT_NE((*fresh)->diff.find("diff --git a/caf\xc3\xa9.txt b/caf\xc3\xa9.txt\n"), std::string::npos)
      << (*fresh)->diff;
}

}  // namespace
}  // namespace dovek_app_server::changes
