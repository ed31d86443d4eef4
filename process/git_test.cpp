#include "process/git.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "async/runtime.h"
#include "async/task.h"
#include "fs/lock.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/thread_children.h"
#include "testing/wait_until.h"

namespace dovek_process::git {
namespace {

using Kind = Failure::Kind;
using Ran = std::expected<Output, Failure>;
using Runner = std::function<Ran(Command)>;

Ran run_async(Command command) {
  dovek_async::Runtime rt(2);
  return dovek_async::spawn(rt.executor(), run(std::move(command))).wait();
}

Command sh(std::string script) {
  return Command{.program = "/bin/sh",
                 .args = {"-c", std::move(script)},
                 .env = dovek_env::Environment({{"PATH", "/usr/bin:/bin"}}, std::nullopt),
                 .search = Search::None};
}

// Whether `pid` is gone or a zombie.
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
}

struct Way {
  const char* name;
  Runner run;
};

const Way kWays[] = {{"async", run_async}, {"blocking", [](Command c) { return run_blocking(std::move(c)); }}};

TEST(GitRun, BothWaysKeepTheSameLimits) {
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    auto done = way.run(sh("printf out; printf err >&2; exit 3"));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "out");
    EXPECT_EQ(done->err, "err");
    EXPECT_EQ(done->status.code(), 3);

    // Standard error beyond what is kept is read and dropped: the child is not stalled on it.
    auto c = sh("head -c 300000 /dev/zero | tr '\\0' e >&2; printf done");
    c.diagnostics_kept = 5;
    auto kept = way.run(c);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->err, "eeeee");
    EXPECT_EQ(kept->out, "done");

    auto over = sh("head -c 300000 /dev/zero");
    over.output_limit = 1000;
    auto refused = way.run(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::TooMuchOutput);

    auto missing = way.run(Command{.program = "/nonexistent/git", .search = Search::None});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::Start);
    EXPECT_EQ(missing.error().error.message(), "No such file or directory (os error 2)");
  }
}

using Top = std::expected<std::string, TopFailure>;
using TopWay = std::pair<const char*, std::function<Top(Command)>>;

Top top_async(Command command) {
  dovek_async::Runtime rt(2);
  return dovek_async::spawn(rt.executor(), repository_top(std::move(command))).wait();
}

// A stand-in git that answers the subcommand after the options it was given.
Command answering(std::string script) {
  auto c = sh("[ \"$1 $2 $3\" = \"-q rev-parse --show-toplevel\" ] || exit 9; " + std::move(script));
  c.args.emplace_back("sh");
  c.args.emplace_back("-q");
  return c;
}

TEST(GitRepositoryTop, GivesThePathWithoutGitsLineEndOrWhyNot) {
  const TopWay ways[] = {{"async", top_async},
                         {"blocking", [](Command c) { return repository_top_blocking(std::move(c)); }}};
  for (const auto& [name, top] : ways) {
    SCOPED_TRACE(name);
    EXPECT_EQ(top(answering("printf '/work/a b\\n'")), "/work/a b");
    // Only the line feed git ends its answer with goes: a name may end in one too.
    EXPECT_EQ(top(answering("printf '/work/x\\r\\n\\n'")), "/work/x\r\n");

    auto outside = top(answering("echo 'fatal: not a git repository' >&2; exit 128"));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, TopFailure::Kind::Outside);
    EXPECT_EQ(outside.error().answer.status.code(), 128);
    EXPECT_EQ(outside.error().answer.err, "fatal: not a git repository\n");

    auto missing = top(Command{.program = "/nonexistent/git", .search = Search::None});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, TopFailure::Kind::Run);
    EXPECT_EQ(missing.error().run.kind, Kind::Start);
  }
}

// An awaited run starts git on the blocking pool (its search along the PATH and its folder are
// file-system work): while the pool is busy the loop has started nothing, and the run goes on once
// the pool is free.
TEST(GitRun, AnAwaitedRunStartsOnTheBlockingPool) {
  if (!dovek_testing::lists_thread_children()) GTEST_SKIP() << "this kernel does not list a thread's children";
  dovek_async::Runtime rt(1, 1);
  pid_t loop = 0;
  rt.block_on([&] { loop = ::gettid(); });
  std::optional<dovek_async::TaskHandle<Ran>> running;
  {
    dovek_testing::HeldPool pool(rt);
    running.emplace(dovek_async::spawn(rt.executor(), run(sh("sleep 0.3; echo ran"))));
    rt.block_on([] {});  // the run has gone as far as it can on the loop
    EXPECT_EQ(dovek_testing::children_of(loop), "");
  }
  auto ran = running->wait();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "ran\n");
}

TEST(GitRun, ATimeLimitKillsWhatTheChildStarted) {
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    dovek_testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    auto c = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    c.time_limit = std::chrono::milliseconds(300);
    auto started = std::chrono::steady_clock::now();
    auto done = way.run(c);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::TimedOut);
    std::string pid;
    ASSERT_TRUE(dovek_testing::wait_until(
        [&] {
          pid = dovek_testing::read_file(pid_file);
          return pid.ends_with('\n');
        },
        std::chrono::seconds(2)));
    const pid_t grandchild = std::stoi(pid);
    EXPECT_TRUE(dovek_testing::wait_until([&] { return gone(grandchild); }, std::chrono::seconds(2)));
  }
}

// A process the child started that left its group (a daemon a hook starts) keeps the child's
// pipes open after the time limit has stopped the group: the run ends at its limit all the same,
// not when that process lets go of them. Here it holds them until the test releases a lock.
TEST(GitRun, ATimeLimitEndsTheRunWhateverStillHoldsItsPipes) {
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    dovek_testing::TempDir dir;
    const auto lock_path = dir.path() / "held";
    std::optional<dovek_fs::file::Fd> held;
    {
      auto locked = dovek_fs::lock::lock_exclusive(lock_path);
      ASSERT_TRUE(locked);
      held.emplace(std::move(*locked));
    }
    auto c = sh("setsid flock '" + lock_path.string() + "' true & sleep 30");
    c.time_limit = std::chrono::milliseconds(300);
    auto running = std::async(std::launch::async, [&] { return way.run(c); });
    const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.reset();  // lets the holder go
    ASSERT_TRUE(ended) << "the run waited for what held its pipes";
    auto done = running.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::TimedOut);
  }
}

// A blocking run whose caller gives up (an interrupted command) ends at once, with or without a
// time limit, and kills what the child started; one asked to stop before it starts runs nothing.
TEST(GitRun, AStopRequestEndsABlockingRunAndKillsWhatItStarted) {
  for (const std::optional<std::chrono::seconds> limit :
       {std::optional<std::chrono::seconds>(), std::optional(std::chrono::seconds(60))}) {
    SCOPED_TRACE(limit ? "with a time limit" : "without");
    dovek_testing::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    auto c = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait");
    c.time_limit = limit;
    std::stop_source stop;
    c.stop = stop.get_token();
    auto running = std::async(std::launch::async, [&] { return run_blocking(c); });
    std::string pid;
    ASSERT_TRUE(dovek_testing::wait_until([&] {
      pid = dovek_testing::read_file(pid_file);
      return pid.ends_with('\n');
    }));
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    const bool ended = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) (void)::kill(std::stoi(pid), SIGKILL);
    ASSERT_TRUE(ended) << "the run waited for the child";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
    auto done = running.get();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, Kind::TimedOut);
    EXPECT_TRUE(dovek_testing::wait_until([&] { return gone(std::stoi(pid)); }, std::chrono::seconds(2)));

    auto again = run_blocking(c);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::TimedOut);
  }
}

TEST(GitRun, InputIsWrittenWhileTheOutputIsRead) {
  auto c = sh("cat");
  c.input = std::string(500000, 'x');
  auto done = run_async(c);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out.size(), 500000u);
  EXPECT_EQ(done->status.code(), 0);
  // A blocking run takes no input rather than dropping it.
  auto refused = run_blocking(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Write);
}

TEST(GitEnvironment, EachKeepsWhatItSays) {
  const dovek_env::Environment base(
      {{"PATH", "/bin"}, {"HOME", "/home/u"}, {"GIT_DIR", "/elsewhere"}, {"GIT_OPTIONAL_LOCKS", "1"}, {"EDITOR", "vi"}},
      std::filesystem::path("/home/u"));
  using Vars = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(isolated_environment(base).variables(), (Vars{{"PATH", "/bin"},
                                                          {"HOME", "/home/u"},
                                                          {"EDITOR", "vi"},
                                                          {"GIT_CONFIG_NOSYSTEM", "1"},
                                                          {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                          {"GIT_TERMINAL_PROMPT", "0"},
                                                          {"GIT_OPTIONAL_LOCKS", "0"}}));
  EXPECT_EQ(minimal_environment(base).variables(), (Vars{{"PATH", "/bin"},
                                                         {"HOME", "/home/u"},
                                                         {"LC_ALL", "C"},
                                                         {"GIT_TERMINAL_PROMPT", "0"},
                                                         {"GIT_OPTIONAL_LOCKS", "0"}}));
  auto locks = without_optional_locks(base);
  EXPECT_EQ(locks.get("GIT_OPTIONAL_LOCKS"), "0");
  EXPECT_EQ(locks.get("GIT_DIR"), "/elsewhere");
  EXPECT_EQ(locks.home(), std::filesystem::path("/home/u"));
}

}  // namespace
}  // namespace dovek_process::git
