// Captures of real repositories made with git in temporary directories; each bundle is opened
// again with git to see what it holds.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "async/runtime.h"
#include "env/variable_testing.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "velmora-source-snapshot/git.h"
#include "velmora-source-snapshot/snapshot.h"

namespace velmora_source_snapshot {
namespace {

namespace fs = std::filesystem;
using dovek_testing::write_file;

// The output of a shell command run in `dir`, trailing newline removed.
std::string sh(const fs::path& dir, const std::string& command) {
  // The `&&` matters: when the cd fails, the command does not run in whatever directory the test
  // process happens to have.
  std::string full = "cd '" + dir.string() + "' && " + command;
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the shell's wait status, so 0 means a normal end with exit code 0. EXPECT is used
  // because ASSERT returns without a value, which a function with a string result cannot do.
  EXPECT_EQ(::pclose(p), 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The identity is passed with -c, so commits work on a machine that has no git user configured.
// The string ends in -m, so each use has to append a blank and the message, as in `kCommit + "
// one"`.
constexpr const char* kCommit = "git -c user.name=t -c user.email=t@example.invalid commit -q -m";

// Each test starts with a temporary directory of its own and an empty repository `app` without a
// commit. A test has to commit first, because every capture resolves a revision to a commit before
// it reads files.
class CaptureTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
  // process. Ignored, the write fails with EPIPE and can be reported as an ordinary error.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    repo = tmp.path() / "app";
    fs::create_directories(repo);
    // The branch name is given so that the machine's init.defaultBranch has no influence; a later
    // test asks for `main` by name.
    sh(repo, "git init -q -b main .");
  }

  template <class T>
  T wait(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  // An empty `dir` stands for `repo`. The result is handed back unchecked, so the same helper
  // serves captures that should succeed and those that should be refused.
  Result<Snapshot> working(std::vector<std::string> untracked = {}, bool base = false, fs::path dir = {}) {
    return wait(capture_working_tree(dir.empty() ? repo : dir, std::move(untracked), base, rt.blocking_executor()));
  }
  // What the bundle's `branch` holds: "mode path" lines, and each file's content by path.
  std::string listing(const Snapshot& s, const std::string& branch) {
    // git clone refuses a target that exists and is not empty, so the counter gives each call its
    // own directory.
    auto clone = tmp.path() / ("clone-" + std::to_string(clones++));
    // The clone reads the bundle file alone, so the listing shows what a receiver would get, not
    // what the temporary repository holds.
    sh(tmp.path(), "git clone -q --no-checkout '" + s.bundle_path.string() + "' '" + clone.string() + "'");
    // A clone keeps the bundle's branches as remote-tracking ones, hence `origin/`. Git puts
    // unusual names in quotes here, so a name with a double quote comes out escaped.
    return sh(clone, "git ls-tree -r --format='%(objectmode) %(path)' origin/" + branch);
  }
  // This reads the temporary repository beside the bundle, so `s` must still own its directory
  // when it is called.
  std::string show(const Snapshot& s, const std::string& spec) { return sh(s.directory->path(), "git show " + spec); }

  dovek_async::Runtime rt{1, 1};
  dovek_testing::TempDir tmp;
  fs::path repo;
  int clones = 0;
};

TEST_F(CaptureTest, WorkingTreeHoldsTrackedFilesAsOnDiskAndTheSelectedUntrackedOnes) {
  write_file(repo / "a.txt", "committed\n");
  write_file(repo / "gone.txt", "deleted later\n");
  write_file(repo / "run.sh", "#!/bin/sh\n");
  write_file(repo / ".gitignore", "*.log\n");
  fs::permissions(repo / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  sh(repo, std::string("git add . && ") + kCommit + " one");
  write_file(repo / "a.txt", "changed, not staged\n");
  write_file(repo / "staged.txt", "staged\n");
  write_file(repo / "group-exec", "x\n");
  // The mode is 0610: the group may execute, the owner may not. Git records the executable bit
  // from the owner's permission only, while the capture accepts any of the three bits (0610 & 0111
  // is 0010), so the listing below expects 100755.
  fs::permissions(repo / "group-exec", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_exec);
  sh(repo, "git add staged.txt group-exec");
  // The index still names this file. The capture finds nothing on disk and leaves the path out
  // without an error.
  fs::remove(repo / "gone.txt");
  // The quotes in the name exercise the quoting of paths in the fast-import stream.
  write_file(repo / "notes \"draft\".md", "untracked\n");
  write_file(repo / "other.txt", "untracked, not selected\n");
  write_file(repo / "debug.log", "ignored\n");

  auto s = working({"notes \"draft\".md"});
  ASSERT_TRUE(s) << s.error().to_string();
  // gone.txt, other.txt and debug.log must be absent. The last entry has no newline because `sh`
  // strips it.
  EXPECT_EQ(listing(*s, "snapshot"),
            "100644 .gitignore\n100644 a.txt\n100755 group-exec\n100644 \"notes \\\"draft\\\".md\"\n100755 run.sh\n"
            "100644 staged.txt");
  EXPECT_EQ(show(*s, "snapshot:a.txt"), "changed, not staged");
  EXPECT_EQ(s->original_head, sh(repo, "git rev-parse HEAD"));
  EXPECT_FALSE(s->base_commit);
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(s->sha256.size(), 64u);
  EXPECT_EQ(s->size, fs::file_size(s->bundle_path));
  sh(s->directory->path(), "git bundle verify -q source.bundle >/dev/null 2>&1");
  // Fixed committer, time and message: the same content gives the same ids.
  auto again = working({"notes \"draft\".md"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commit, s->commit);
  EXPECT_EQ(again->tree, s->tree);
  EXPECT_NE(again->directory->path(), s->directory->path());
  // Nothing was written into the user's repository.
  EXPECT_EQ(sh(repo, "git status --porcelain"),
            " M a.txt\n D gone.txt\nA  group-exec\nA  staged.txt\n?? \"notes \\\"draft\\\".md\"\n?? other.txt");
  // The path is copied before the next assignment destroys the snapshot. That snapshot holds the
  // only owner of the directory, so the directory has to vanish with it.
  auto dir = s->directory->path();
  s = std::unexpected(invalid("dropped"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CaptureTest, WithABaseTheBundleAlsoHoldsTheTreeOfHead) {
  write_file(repo / "a.txt", "one\n");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  write_file(repo / "a.txt", "two\n");
  auto s = working({}, /*base=*/true);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(s->base_commit);
  EXPECT_EQ(show(*s, "base:a.txt"), "one");
  EXPECT_EQ(show(*s, "snapshot:a.txt"), "two");
  // The commit made for the base has its own header and so another id than HEAD; only the trees
  // can be equal.
  EXPECT_EQ(sh(s->directory->path(), "git rev-parse base^{tree}"), sh(repo, "git rev-parse HEAD^{tree}"));
  // Two unrelated root commits.
  EXPECT_EQ(sh(s->directory->path(), "git rev-list --count snapshot base"), "2");
}

TEST_F(CaptureTest, RefusalsOfTheWorkingTree) {
  write_file(repo / "sub/a.txt", "a\n");
  write_file(repo / ".gitignore", "*.log\n");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  write_file(repo / "x.log", "ignored\n");
  fs::create_directories(repo / "emptydir");
  struct Case {
    std::vector<std::string> untracked;
    fs::path dir;
    std::string error;
  };
  // The order of the checks decides some of these messages. The 20'001 names are all `a`, which
  // does not exist, yet the count is tested before any name is looked at. `../outside` is refused
  // by validate_path before git is asked, and `emptydir` exists but is no regular file, so it gets
  // the message of a missing one.
  const Case cases[] = {
      {{"x.log"}, {}, "repository snapshot: ignored files cannot be shared"},
      {{"missing.txt"}, {}, "repository snapshot: selected untracked file does not exist"},
      {{"emptydir"}, {}, "repository snapshot: selected untracked file does not exist"},
      {{"../outside"}, {}, "repository snapshot: unsafe snapshot path"},
      {{}, repo / "sub", "repository snapshot: select the repository root"},
      {std::vector<std::string>(20'001, "a"), {}, "repository snapshot: too many selected files"},
  };
  for (const auto& c : cases) {
    auto s = working(c.untracked, false, c.dir);
    // The loop must not go on to `s.error()` when a capture succeeds, since there is no error to
    // read then.
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().to_string(), c.error);
  }
  // The top directory reached through a link is the repository root all the same.
  fs::create_directory_symlink(repo, tmp.path() / "link");
  // Both the given directory and git's answer are resolved before they are compared, so the link
  // and its target give the same path.
  EXPECT_TRUE(working({}, false, tmp.path() / "link"));
  // A tracked file replaced by a link, or under a directory replaced by one.
  fs::rename(repo / "sub", repo / "real");
  // The index still names sub/a.txt, and its content could be reached through the link. The
  // capture has to refuse it all the same.
  fs::create_directory_symlink(repo / "real", repo / "sub");
  EXPECT_EQ(working().error().to_string(), "repository snapshot: symlink or non-directory snapshot path");
}

TEST_F(CaptureTest, ARepositoryWithoutACommitOrWithATrackedLinkIsRefused) {
  // HEAD names a branch without a commit here, so resolving it fails before any path is listed.
  EXPECT_EQ(working().error().to_string(), "repository snapshot: Git could not prepare the selected repository state");
  write_file(repo / "a.txt", "a\n");
  fs::create_symlink("a.txt", repo / "link");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  EXPECT_EQ(working().error().to_string(), "repository snapshot: symlink or non-directory snapshot path");
}

TEST_F(CaptureTest, CommitReviewsCompareWithTheParentOrAnEmptyTree) {
  write_file(repo / "a.txt", "one\n");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  write_file(repo / "a.txt", "two\n");
  sh(repo, std::string("git add . && ") + kCommit + " two");
  auto s = wait(review::capture_commit(repo, "HEAD"));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->original_head, sh(repo, "git rev-parse HEAD"));
  EXPECT_EQ(s->tree, sh(repo, "git rev-parse HEAD^{tree}"));
  EXPECT_EQ(sh(s->directory->path(), "git rev-parse base^{tree}"), sh(repo, "git rev-parse HEAD~1^{tree}"));
  // A root commit has no parent. Its base is a commit header without file commands, which gives
  // the empty tree.
  auto root = wait(review::capture_commit(repo, "HEAD~1"));
  ASSERT_TRUE(root) << root.error().to_string();
  EXPECT_EQ(sh(root->directory->path(), "git rev-parse base^{tree}"), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  // A branch and a merge of it.
  sh(repo, "git checkout -q -b topic HEAD~1");
  write_file(repo / "b.txt", "b\n");
  sh(repo, std::string("git add . && ") + kCommit + " topic");
  auto branch = wait(review::capture_base_branch(repo, "main"));
  ASSERT_TRUE(branch) << branch.error().to_string();
  // topic left main at commit one, and main has moved on to two. The merge base is therefore one,
  // the parent of topic's HEAD, and the base must hold that tree and not main's current one.
  EXPECT_EQ(sh(branch->directory->path(), "git rev-parse base^{tree}"), sh(repo, "git rev-parse HEAD~1^{tree}"));
  // Each branch has a commit that the other lacks, so git cannot fast-forward and makes a commit
  // with two parents.
  sh(repo, "git -c user.name=t -c user.email=t@example.invalid merge -q --no-edit main");
  EXPECT_EQ(wait(review::capture_commit(repo, "HEAD")).error().to_string(),
            "repository snapshot: merge-commit reviews are not supported; choose a base branch");
  EXPECT_EQ(wait(review::capture_commit(repo, "no-such-rev")).error().to_string(),
            "repository snapshot: Git could not prepare the selected repository state");
}

TEST_F(CaptureTest, CommittedTreesRefuseLinksAndSubmodules) {
  write_file(repo / "a.txt", "a\n");
  fs::create_symlink("a.txt", repo / "link");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  // In a committed tree the link is recognised by its mode, so the message differs from the one
  // the working-tree capture gives after failing to open it.
  EXPECT_EQ(wait(review::capture_commit(repo, "HEAD")).error().to_string(),
            "repository snapshot: submodule and symlink snapshots are not supported");
}

TEST_F(CaptureTest, TheRunnerIgnoresInheritedGitVariablesAndTheMonitorAndEndsHangs) {
  write_file(repo / "a.txt", "a\n");
  sh(repo, std::string("git add . && ") + kCommit + " one");
  auto other = tmp.path() / "other";
  fs::create_directories(other);
  sh(other, "git init -q .");
  // GIT_DIR and GIT_INDEX_FILE override where git looks for the repository and its index. A child
  // that received these values would work on `other` and on an index that does not exist. The
  // optionals let the test end both settings before its later checks.
  std::optional<dovek_env::variable_testing::ScopedVariable> git_dir(std::in_place, "GIT_DIR",
                                                                     (other / ".git").string());
  std::optional<dovek_env::variable_testing::ScopedVariable> index(std::in_place, "GIT_INDEX_FILE",
                                                                   (other / "nothing").string());
  sh(repo, "git config core.fsmonitor 'touch fsmonitor-ran; false'");
  auto s = working();
  git_dir.reset();
  index.reset();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(fs::exists(repo / "fsmonitor-ran"));
  // The answer "not ignored" of the ignore check is a success with nothing printed.
  EXPECT_EQ(wait(git::run_text(repo, {"check-ignore", "--no-index", "--", "a.txt"})), "");
  auto started = std::chrono::steady_clock::now();
  // An alias that begins with `!` runs as a shell command, so git waits on a 30-second sleep while
  // the limit is 300 ms. The bound of 10 seconds below leaves room for a slow machine and still
  // fails a run that waited for the sleep.
  auto hung = wait(git::run({.directory = repo, .arguments = {"-c", "alias.hang=!sleep 30", "hang"}},
                            std::chrono::milliseconds(300)));
  EXPECT_EQ(hung.error(), invalid("Git snapshot operation timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // a.txt holds two bytes, `a` and a newline, so its output passes the limit of 1 by a single
  // byte.
  auto big = wait(git::run({.directory = repo, .arguments = {"cat-file", "-p", "HEAD:a.txt"}, .output_limit = 1}));
  EXPECT_EQ(big.error(), invalid("Git output exceeds the snapshot limit"));
}

}  // namespace
}  // namespace velmora_source_snapshot
