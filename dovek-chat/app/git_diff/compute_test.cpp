/*
 * Runs the diff computation against real git repositories in temporary folders and checks the
 * resulting text, the failure messages and the git calls made. Tests that look at the calls use
 * CountingRunner, which passes each invocation on to a process runner while recording it and how
 * many ran at once.
 */
#include "dovek-chat/app/git_diff/compute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "async/awaitable.h"
#include "dovek-chat/app/git_diff/repo_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::git_diff {
namespace {

using git_diff_testing::await;

// Records every invocation and the most that ran at once.
class CountingRunner final : public GitRunner {
 public:
  dovek_async::Async<std::expected<GitOutput, std::string>> run(GitInvocation inv) override {
    {
      // The lock ends before the first suspension, since the coroutine may resume on another
      // thread and a mutex must be released by the thread that took it. The invocation is copied
      // because it is moved on below.
      std::lock_guard lock(mu);
      calls.push_back(inv);
    }
    int now = ++running;
    int seen = peak.load();
    // A failed exchange reloads `seen` with the current peak. With `now` 3 and `seen` 2, another
    // thread may have stored 4 meanwhile; then `seen` becomes 4 and the loop ends without lowering
    // the peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    auto op = inner.run(std::move(inv));
    auto r = co_await std::move(op);
    --running;
    co_return r;
  }
  ProcessGitRunner inner{git_diff_testing::git_env()};
  std::mutex mu;
  std::vector<GitInvocation> calls;
  std::atomic<int> running{0}, peak{0};
};

std::string env_of(const GitInvocation& inv, std::string_view name) {
  for (const auto& [k, v] : inv.env)
    if (k == name) return v;
  // A marker, so that an unset variable differs from one set to an empty value.
  return "<unset>";
}

TEST(GitDiff, OutsideARepository) {
  dovek_testing::TempDir dir;
  dovek_async::Runtime rt(2, 2);
  CountingRunner runner;
  auto r = await(rt, compute(runner, dir.path()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Diff{.inside_work_tree = false, .text = ""}));
  // The work tree check is the only call, as compute stops there outside a repository.
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].args, str_args({"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                            "rev-parse", "--is-inside-work-tree"}));
  EXPECT_EQ(env_of(runner.calls[0], "GIT_OPTIONAL_LOCKS"), "0");
}

TEST(GitDiff, TrackedThenUntrackedInListedOrder) {
  dovek_testing::TempDir dir;
  git_diff_testing::init_repo(dir.path());
  // Twenty untracked files, and a clean filter that would run a program if git were let.
  git_diff_testing::sh(
      dir.path(),
      "printf 'one\\nTWO\\n' > a.txt && for i in $(seq -w 1 20); do echo \"new $i\" > u$i.txt; done && "
      "git config filter.evil.clean 'touch CLEANED' && git config filter.evil.process 'touch CLEANED' && "
      "git config filter.mild.smudge cat && echo '*.txt filter=evil' > .gitattributes");
  dovek_async::Runtime rt(2, 2);
  CountingRunner runner;
  auto r = await(rt, compute(runner, dir.path()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->inside_work_tree);
  EXPECT_TRUE(r->text.starts_with("diff --git a/a.txt b/a.txt\n")) << r->text;
  EXPECT_NE(r->text.find("-two\n+TWO\n"), std::string::npos);
  // Each file's line must sit further on than the one before, which shows listed order although
  // the calls overlap. Starting at 0 works because the text opens with the a.txt header.
  size_t last = 0;
  for (int i = 1; i <= 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "+new %02d\n", i);
    size_t at = r->text.find(name);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last);
    last = at;
  }
  // Twenty files are more than the eight workers, so the limit is put to the test.
  EXPECT_LE(runner.peak.load(), 8);
  EXPECT_GE(runner.peak.load(), 2);
  // Either filter command would have created this file.
  EXPECT_EQ(git_diff_testing::sh(dir.path(), "ls CLEANED 2>/dev/null || true"), "");
  // The one filter with clean or process commands, overridden once, on every later call.
  const auto& diff_call = runner.calls.back();
  // One filter gives three settings, numbered 0 to 2: clean, process, required. The `mild` filter
  // has only a smudge command, which the key pattern does not match.
  EXPECT_EQ(env_of(diff_call, "GIT_CONFIG_COUNT"), "3");
  EXPECT_EQ(env_of(diff_call, "GIT_CONFIG_KEY_0"), "filter.evil.clean");
  EXPECT_EQ(env_of(diff_call, "GIT_CONFIG_VALUE_0"), "");
  EXPECT_EQ(env_of(diff_call, "GIT_CONFIG_KEY_2"), "filter.evil.required");
  EXPECT_EQ(env_of(diff_call, "GIT_CONFIG_VALUE_2"), "false");
}

TEST(GitDiff, FailureTexts) {
  GitOutput with_err{.std_out = "", .std_err = "  fatal: bad\n", .code = 128};
  EXPECT_EQ(format_git_error(str_args({"diff", "--color=never"}), with_err),
            "git [\"diff\", \"--color=never\"] failed with status 128: fatal: bad");
  GitOutput silent{.std_out = "", .std_err = "", .code = 2};
  // A quote inside an argument is escaped, and with no error text the message ends after the
  // status, without a colon.
  EXPECT_EQ(format_git_error(str_args({"a\"b"}), silent), "git [\"a\\\"b\"] failed with status 2");

  dovek_async::Runtime rt(1, 1);
  ProcessGitRunner runner(git_diff_testing::git_env());
  EXPECT_EQ(await(rt, runner.run(GitInvocation{})).error(), "empty git command");
  auto missing = await(rt, runner.run(GitInvocation{.args = {"no-such-program-x6"}, .cwd = {}, .env = {}}));
  EXPECT_EQ(missing.error(), "failed to run git: No such file or directory (os error 2)");
  ProcessGitRunner quick(git_diff_testing::git_env(), std::chrono::milliseconds(200));
  auto slow = await(rt, quick.run(GitInvocation{.args = {"sleep", "30"}, .cwd = {}, .env = {}}));
  // The 200 ms limit is shown in whole seconds, hence 0.
  EXPECT_EQ(slow.error(), "git command timed out after 0s");
  // A failing diff inside run_text.
  dovek_testing::TempDir dir;
  git_diff_testing::init_repo(dir.path());
  auto bad = await(rt, run_text(runner, dir.path(), str_args({"diff", "no-such-rev"}), {}));
  ASSERT_FALSE(bad);
  // Exit code 128 is neither 0 nor 1, so run_text reports a failure whatever was printed.
  EXPECT_TRUE(bad.error().starts_with("git [\"diff\", \"no-such-rev\"] failed with status 128: fatal:")) << bad.error();
}

// An untracked repository inside the work tree is listed as its folder ("nested/"), which has no
// content of its own to diff: the changes around it still show.
TEST(GitDiff, AnUntrackedNestedRepositoryLeavesTheOtherChangesShown) {
  dovek_testing::TempDir dir;
  git_diff_testing::init_repo(dir.path());
  git_diff_testing::sh(dir.path(),
                       "mkdir nested && git -C nested init -q && echo inner > nested/f.txt && echo fresh > z.txt");
  // Confirms the listing this test depends on: the nested repository is one folder entry.
  ASSERT_EQ(git_diff_testing::sh(dir.path(), "git ls-files -z --others --exclude-standard | tr '\\0' ,"),
            "nested/,z.txt,");
  dovek_async::Runtime rt(2, 2);
  CountingRunner runner;
  auto r = await(rt, compute(runner, dir.path()));
  ASSERT_TRUE(r) << r.error();
  // No tracked file changed, so the diff of z.txt opens the text.
  EXPECT_TRUE(r->text.starts_with("diff --git a/z.txt b/z.txt\n")) << r->text;
  EXPECT_NE(r->text.find("+fresh\n"), std::string::npos) << r->text;
  EXPECT_EQ(r->text.find("inner"), std::string::npos) << r->text;
}

}  // namespace
}  // namespace dovek_chat::app::git_diff
