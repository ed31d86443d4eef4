#include "dovek-mcp/stdio_launch.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_mcp::stdio_launch {
namespace {

namespace fs = std::filesystem;
using dovek_env::Environment;

Environment env_of(std::map<std::string, std::string, std::less<>> vars) { return Environment(std::move(vars), {}); }

void make_file(const fs::path& p, fs::perms perms) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

TEST(StdioLaunchTest, AbsolutePathList) {
  EXPECT_EQ(*absolute_path_list("bin::/usr/bin:", "/w"), "/w/bin:/w:/usr/bin:/w");
  EXPECT_EQ(*absolute_path_list("", "/w/"), "/w/");
  EXPECT_EQ(*absolute_path_list("x", "/w/"), "/w/x");
  auto bad = absolute_path_list("bin", "/a:b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), dovek_fs::io::ErrorKind::InvalidInput);
  EXPECT_TRUE(bad.error().message().starts_with("invalid MCP child PATH: "));
}

TEST(StdioLaunchTest, ChildEnvironmentKeepsOnlyTheAllowList) {
  auto program = env_of({{"PATH", "/usr/bin"},
                         {"HOME", "/home/u"},
                         {"LC_CTYPE", "UTF-8"},
                         {"SECRET_TOKEN", "x"},
                         {"https_proxy", "a"},
                         {"HTTPS_PROXY", "b"},
                         {"LANG", ""}});
  auto env = child_environment({{"HOME", "/srv"}, {"EXTRA", "1"}}, program);
  ASSERT_TRUE(env);
  EnvMap want{{"PATH", "/usr/bin"}, {"HOME", "/srv"}, {"https_proxy", "a"},
              {"HTTPS_PROXY", "b"}, {"LANG", ""},     {"EXTRA", "1"}};
  EXPECT_EQ(*env, want);
}

TEST(StdioLaunchTest, RefusesBadVariableNamesAndNulBytes) {
  Environment program;
  for (const std::string& key : std::vector<std::string>{"", "A=B", "1X", "A B", std::string("A\0B", 3)}) {
    auto env = child_environment({{key, "v"}}, program);
    ASSERT_FALSE(env) << key;
    EXPECT_EQ(env.error().kind(), dovek_fs::io::ErrorKind::InvalidInput);
  }
  auto nul = child_environment({{"OK", std::string("a\0b", 3)}}, program);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "environment variable \"OK\" holds a NUL byte");
  EXPECT_EQ(child_environment({{"A=B", "v"}}, program).error().message(), "invalid environment variable name \"A=B\"");
  EXPECT_TRUE(child_environment({{"_a1", "v"}}, program));
}

TEST(StdioLaunchTest, ConfiguredPathIsSearchedAndPassedAbsolute) {
  dovek_testing::TempDir dir;
  fs::create_directory(dir.path() / "bin");
  make_file(dir.path() / "bin" / "srv", fs::perms::owner_all);
  auto cmd = build_command("srv", {"a", "b"}, {{"PATH", "bin:/usr/bin"}}, dir.path(), Environment());
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, dir.path() / "bin" / "srv");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd->cwd, dir.path());
  EXPECT_EQ(cmd->env.at("PATH"), (dir.path() / "bin").native() + ":/usr/bin");
}

[[nodiscard]] dovek_async::Async<std::expected<Command, dovek_fs::io::IoError>> build_and_mark(
    dovek_async::Executor blocking, fs::path cwd, std::atomic<bool>* done) {
  auto building = build_command(std::move(blocking), "srv", {"a"}, {{"PATH", "bin"}}, cwd, Environment());
  auto built = co_await std::move(building);
  *done = true;
  co_return built;
}

// A caller on a loop has the search on the child's PATH made on the blocking pool: while the pool
// is busy (a slow or hung file system under the PATH) the loop goes on serving and the command
// waits for the pool.
TEST(StdioLaunchTest, TheAwaitedSearchRunsOnTheBlockingPool) {
  dovek_testing::TempDir dir;
  fs::create_directory(dir.path() / "bin");
  make_file(dir.path() / "bin" / "srv", fs::perms::owner_all);
  dovek_async::Runtime rt(1, 1);
  dovek_testing::HeldPool pool(rt);
  std::atomic<bool> done{false};
  auto building = dovek_async::spawn(rt.executor(), build_and_mark(rt.blocking_executor(), dir.path(), &done));
  EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done));
  pool.release();
  auto cmd = building.wait();
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, dir.path() / "bin" / "srv");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(cmd->env.at("PATH"), (dir.path() / "bin").native());
}

TEST(StdioLaunchTest, EmptyInheritedPathMeansTheWorkingFolder) {
  dovek_testing::TempDir dir;
  make_file(dir.path() / "srv", fs::perms::owner_all);
  auto cmd = build_command("srv", {}, {}, dir.path(), env_of({{"PATH", ""}}));
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, dir.path() / "srv");
  EXPECT_EQ(cmd->env.at("PATH"), dir.path().native());
}

TEST(StdioLaunchTest, SearchSkipsDirectoriesAndFilesWithoutExecute) {
  dovek_testing::TempDir dir;
  fs::create_directories(dir.path() / "a" / "srv");
  fs::create_directory(dir.path() / "b");
  make_file(dir.path() / "b" / "srv", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir.path() / "c");
  make_file(dir.path() / "c" / "srv", fs::perms::owner_all);
  std::string path =
      (dir.path() / "a").native() + ":" + (dir.path() / "b").native() + ":" + (dir.path() / "c").native();
  auto found = resolve_command("srv", {{"PATH", path}}, dir.path(), Environment());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir.path() / "c" / "srv");
}

TEST(StdioLaunchTest, Failures) {
  dovek_testing::TempDir dir;
  make_file(dir.path() / "run.sh", fs::perms::owner_read);
  fs::create_directory(dir.path() / "sub");
  struct Case {
    std::string command;
    EnvMap env;
    dovek_fs::io::ErrorKind kind;
    std::string message;
  };
  using K = dovek_fs::io::ErrorKind;
  const Case cases[] = {
      {"./run.sh", {}, K::PermissionDenied, "command \"./run.sh\" is not executable"},
      {"./sub", {}, K::PermissionDenied, "command \"./sub\" is not executable"},
      {"./missing", {}, K::NotFound, "command \"./missing\" not found: No such file or directory (os error 2)"},
      {"npx", {}, K::NotFound, "command \"npx\" not found: MCP child PATH is not set"},
      {"",
       {{"PATH", "/nonexistent"}},
       K::NotFound,
       "command \"\" not found in MCP child PATH: cannot find binary path"},
      {"npx",
       {{"PATH", "/nonexistent"}},
       K::NotFound,
       "command \"npx\" not found in MCP child PATH: cannot find binary path"},
  };
  for (const auto& c : cases) {
    auto r = build_command(c.command, {}, c.env, dir.path(), Environment());
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().kind(), c.kind) << c.command;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(StdioLaunchTest, AbsoluteCommandWithoutPath) {
  auto cmd = build_command("/bin/sh", {}, {}, "/", Environment());
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, "/bin/sh");
  EXPECT_FALSE(cmd->env.contains("PATH"));
}

}  // namespace
}  // namespace dovek_mcp::stdio_launch
