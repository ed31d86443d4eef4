/*
 * Exercises the worktree functions against real git in a temporary directory. The fixture builds a
 * repository without commits next to a pool that does not exist yet, and tests call commit() when
 * they need a revision. Refusals are compared by their full sentence, so a change of wording in
 * WorktreeError or create shows up here.
 */
#include "dovek-app-server/api/fork_worktree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "env/environment.h"
#include "formats/uuid.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace fs = std::filesystem;
namespace wt = dovek_app_server::api::fork_worktree;

// Fixed, so that the destination and the branch name can be predicted.
constexpr const char* kUuid = "0b4c3f7e-2a51-4d8e-9c7a-1f2e3d4c5b6a";

// Real git, kept from the user's own settings and hooks: a home of its own and no system or
// global configuration.
class ForkWorktreeTest : public ::testing::Test {
 protected:
  // The repository is left without a commit on purpose: offers need none, and one refusal depends
  // on it.
  ForkWorktreeTest() {
    fs::create_directories(home());
    fs::create_directories(repo() / "a" / "b");
    auto captured = dovek_env::Environment::capture();
    // This map is the whole environment git receives; only PATH is taken from the real one.
    std::map<std::string, std::string, std::less<>> vars{
        {"PATH", std::string(captured.get("PATH").value_or("/usr/bin:/bin"))},
        {"HOME", home().native()},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
        {"GIT_AUTHOR_NAME", "t"},
        {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
        {"GIT_COMMITTER_NAME", "t"},
        {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
    };
    env_ = dovek_env::Environment(std::move(vars), home());
    git(repo(), {"init", "-q", "-b", "main"});
  }

  // Canonical because create refuses a pool reached through a link, and the temporary directory
  // may itself lie behind one.
  fs::path top() const { return fs::canonical(dir_.path()); }
  fs::path home() const { return top() / "home"; }
  fs::path repo() const { return top() / "repo"; }
  // Neither folder is made by the fixture, so create has to make both. The path is beside the
  // repository, not in it.
  fs::path pool() const { return top() / "state" / "worktrees"; }

  // A failed assertion leaves only this helper; the calling test goes on.
  void git(const fs::path& in, const std::vector<std::string>& args) {
    auto r = wt::run_git(in, args, env_);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->status.success()) << r->err;
  }
  // Git does not track empty folders, so the file is what makes a/b appear in a new checkout.
  void commit() {
    std::ofstream(repo() / "a" / "b" / "f.txt") << "x";
    git(repo(), {"add", "."});
    git(repo(), {"commit", "-q", "-m", "first"});
  }
  // Gives text for success as well, so an unexpected creation shows its path in the failed
  // comparison.
  std::string refusal(const std::expected<fs::path, wt::WorktreeError>& r) {
    return r ? "created " + r->native() : r.error().to_string();
  }

  dovek_testing::TempDir dir_;
  dovek_env::Environment env_;
};

TEST_F(ForkWorktreeTest, OfferOnlyInsideARepository) {
  // Counts as outside only while the temporary directory itself is not within a repository.
  fs::create_directories(top() / "plain");
  auto none = wt::offer(top() / "plain", pool(), env_);
  ASSERT_TRUE(none);
  // The call succeeded but holds no path: no repository is not an error.
  EXPECT_FALSE(*none);
  auto offered = wt::offer(repo() / "a", pool(), env_);
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->parent_path(), pool());
  EXPECT_TRUE(dovek_formats::is_canonical_uuid((*offered)->filename().native()));
  EXPECT_FALSE(fs::exists(pool())) << "an offer touches nothing";
  // Each offer draws a new UUID, so two of them differ.
  EXPECT_NE(*wt::offer(repo(), pool(), env_).value(), **offered);

  auto top_folder = wt::git_toplevel(repo() / "a" / "b", env_);
  ASSERT_TRUE(top_folder);
  EXPECT_EQ(*top_folder, repo());
}

TEST_F(ForkWorktreeTest, NoGitProgramIsNoRepository) {
  // PATH names a folder that does not exist, so git cannot be started. The same failure is an
  // empty result from git_toplevel but an error from run_git.
  dovek_env::Environment bare({{"PATH", (top() / "no-bin").native()}}, home());
  auto r = wt::git_toplevel(repo(), bare);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto started = wt::run_git(repo(), {"status"}, bare);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(wt::WorktreeError(wt::WorktreeError::Io{started.error()}).to_string(),
            "Could not access Git workspace: No such file or directory (os error 2)");
}

TEST_F(ForkWorktreeTest, CreatesTheWorktreeWithoutRunningHooks) {
  commit();
  // A hook that leaves a mark whenever a checkout runs it; a plain checkout shows that it works.
  fs::path mark = top() / "hook-ran";
  fs::path hook = repo() / ".git" / "hooks" / "post-checkout";
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << mark.native() << "'\n";
  // Git skips a hook that is not executable.
  fs::permissions(hook, fs::perms::owner_all);
  git(repo(), {"checkout", "-q", "-b", "other"});
  ASSERT_TRUE(fs::exists(mark));
  // Cleared so that a mark found later can only come from create.
  fs::remove(mark);

  fs::path destination = pool() / kUuid;
  auto made = wt::create(repo() / "a" / "b", pool(), destination, env_);
  ASSERT_TRUE(made) << made.error().to_string();
  // The source lies at a/b below the top, so the result is a/b below the destination.
  EXPECT_EQ(*made, destination / "a" / "b");
  EXPECT_TRUE(fs::exists(destination / "a" / "b" / "f.txt"));
  EXPECT_FALSE(fs::exists(mark)) << "the repository's hook ran";
  auto branch = wt::run_git(destination, {"branch", "--show-current"}, env_);
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->out, std::string("fork/") + kUuid + "\n");

  // The destination is now taken.
  EXPECT_EQ(refusal(wt::create(repo(), pool(), destination, env_)), "Worktree destination already exists");
}

TEST_F(ForkWorktreeTest, DestinationRows) {
  // The last row must succeed and therefore needs a revision.
  commit();
  const struct {
    const char* name;
    fs::path destination;
    const char* want;  // nullptr: created
  } cases[] = {
      {"not a UUID", pool() / "fork-1", "Invalid worktree destination"},
      {"a UUID one level deeper", pool() / "x" / kUuid, "Invalid worktree destination"},
      {"a UUID outside the pool", top() / kUuid, "Invalid worktree destination"},
      {"dot dot", pool() / "..", "Invalid worktree destination"},
      {"a trailing separator is the same destination", fs::path((pool() / kUuid).native() + "/"), nullptr},
  };
  // Only one row may create, since a second with the same UUID would find its destination taken.
  for (const auto& c : cases) {
    auto r = wt::create(repo(), pool(), c.destination, env_);
    if (c.want) {
      EXPECT_EQ(refusal(r), c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << refusal(r);
    }
  }
}

// The cases build on each other: the missing revision is tested before commit(), and the shared
// destination has to stay free until the end.
TEST_F(ForkWorktreeTest, RepositoryAndPoolRefusals) {
  fs::path destination = pool() / kUuid;
  fs::create_directories(top() / "plain");
  EXPECT_EQ(refusal(wt::create(top() / "plain", pool(), destination, env_)), "This folder is not in a Git repository");
  EXPECT_EQ(refusal(wt::create(repo(), pool(), destination, env_)),
            "Commit the repository's first revision before creating a worktree");
  commit();
  // This folder does not exist, so the check climbs to the repository, its nearest existing
  // ancestor.
  fs::path inside = repo() / "pool";
  EXPECT_EQ(refusal(wt::create(repo(), inside, inside / kUuid, env_)),
            "Worktree storage must be outside Git repositories");
  fs::create_directories(top() / "real-pool");
  fs::create_symlink(top() / "real-pool", top() / "linked-pool");
  EXPECT_EQ(refusal(wt::create(repo(), top() / "linked-pool", top() / "linked-pool" / kUuid, env_)),
            "Worktree storage must be a canonical directory");
  // Relies on there being no such folder in the working directory; the search for an existing
  // ancestor then ends with none.
  EXPECT_EQ(refusal(wt::create(repo(), fs::path("relative/pool"), fs::path("relative/pool") / kUuid, env_)),
            "Invalid worktree pool");
  // The refusals that used this pool came before any folder was made.
  EXPECT_FALSE(fs::exists(pool()));
  EXPECT_TRUE(wt::create(repo(), pool(), destination, env_)) << "missing pool folders are created";
}

TEST_F(ForkWorktreeTest, FailingGitIsASetupFailureNamingTheCheckout) {
  commit();
  // The branch the worktree would take exists already, so git refuses the worktree.
  git(repo(), {"branch", std::string("fork/") + kUuid});
  fs::path destination = pool() / kUuid;
  auto r = wt::create(repo(), pool(), destination, env_);
  ASSERT_FALSE(r);
  // The kind matters as well as the sentence: get gives null for any other alternative.
  ASSERT_TRUE(r.error().get<wt::WorktreeError::Setup>());
  EXPECT_EQ(r.error().to_string(), "Git worktree setup failed; any checkout at " + destination.native() +
                                       " was retained. Inspect it before using git worktree remove.");
}

TEST(ForkWorktree, IsWithinComparesComponents) {
  EXPECT_TRUE(wt::is_within("/a/b/c", "/a/b"));
  // A trailing separator on the root adds no component.
  EXPECT_TRUE(wt::is_within("/a/b", "/a/b/"));
  EXPECT_FALSE(wt::is_within("/a/bc", "/a/b"));
  // A path shorter than the root cannot be within it.
  EXPECT_FALSE(wt::is_within("/a", "/a/b"));
}

}  // namespace

}  // namespace dovek_app_server::api
