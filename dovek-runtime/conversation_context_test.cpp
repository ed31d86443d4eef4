/*
 * Tests shell, zone and block rendering on injected inputs, and collection on a real folder tree.
 * The rendering tests fix the clock and the offset, so their dates do not depend on the machine.
 * The zone tests look into the installed zone database and skip themselves without it. The
 * collection tests share a fixture that makes a state folder and a git repository in a temporary
 * directory, which takes a working git command.
 */
#include "dovek-runtime/conversation_context.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_runtime::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

dovek_env::Environment env_with(std::map<std::string, std::string, std::less<>> vars) {
  return dovek_env::Environment(std::move(vars), std::nullopt);
}

// Stands in for the system's offset; nullopt plays a machine whose offset cannot be determined.
class FixedOffset final : public Runtime {
 public:
  explicit FixedOffset(std::optional<UtcOffset> o) : offset_(o) {}
  std::optional<UtcOffset> local_offset() const override { return offset_; }

 private:
  std::optional<UtcOffset> offset_;
};

TEST(ShellName, FromShellThenComspecElseUnknown) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string expected;
  };
  // The rows cover trimming, both kinds of separator and the order of the variables. A SHELL
  // ending in a slash gives "unknown" without a look at COMSPEC, while one with the invalid byte
  // \xff is skipped and COMSPEC answers.
  const Case cases[] = {
      {{{"SHELL", "/bin/zsh"}}, "zsh"},
      {{{"SHELL", "  /usr/local/bin/fish \n"}}, "fish"},
      {{{"SHELL", "/bin/"}, {"COMSPEC", "C:\\cmd.exe"}}, "unknown"},
      {{{"COMSPEC", "C:\\Windows\\System32\\cmd.exe"}}, "cmd.exe"},
      {{{"SHELL", "\xff/bash"}, {"COMSPEC", "C:\\cmd.exe"}}, "cmd.exe"},
      {{}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_name(env_with(c.vars)), c.expected);
}

TEST(EnvironmentBlock, LocalDateWithTheZoneElseUtc) {
  dovek_project_instructions::ProjectInstructionsContext ctx;
  // The root printed below is "/w"; the "/w/a&b" given here does not appear, because the cwd
  // element comes from the text passed to render_environment.
  ctx.workspace = {"/w/a&b", "/w", true};
  auto env = env_with({{"SHELL", "/bin/bash"}});
  // Half an hour before midnight UTC, so that an offset of one hour moves the local date to 7
  // March and the two dates can be told apart.
  auto late_utc = std::chrono::sys_days{std::chrono::year{2026} / 3 / 6} + 23h + 30min;
  FixedOffset plus_one(UtcOffset{1, 0, 0});
  FixedOffset unknown(std::nullopt);
  struct Case {
    const Runtime* runtime;
    std::optional<std::string> zone;
    std::string date, zone_line;
  };
  // Only the first row has both a name and an offset. Lacking either one, the block must fall back
  // to the UTC date and Etc/UTC together.
  const Case cases[] = {
      {&plus_one, "Europe/Berlin", "2026-03-07", "  <timezone>Europe/Berlin</timezone>\n"},
      {&plus_one, std::nullopt, "2026-03-06", "  <timezone>Etc/UTC</timezone>\n"},
      {&unknown, "Europe/Berlin", "2026-03-06", "  <timezone>Etc/UTC</timezone>\n"},
  };
  for (const auto& c : cases) {
    // An empty c.zone still fills the outer optional, so it means "no zone name" and the machine's
    // own zone is not looked up.
    EnvironmentInputs in{&env, c.runtime, late_utc, c.zone};
    // The ampersand and the angle bracket in the cwd show that values are escaped on their way
    // into the block.
    EXPECT_EQ(render_environment("/w/a&b<c", ctx, in),
              "<environment_context>\n"
              "  <cwd>/w/a&amp;b&lt;c</cwd>\n"
              "  <workspace_root>/w</workspace_root>\n"
              "  <is_git_repository>true</is_git_repository>\n"
              "  <shell>bash</shell>\n"
              "  <current_date>" +
                  c.date + "</current_date>\n" + c.zone_line + "</environment_context>");
  }
}

TEST(SystemTimeZone, TzNamesAZoneOnlyWhenItIsOne) {
  if (!fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no time zone database";
  EXPECT_EQ(system_time_zone(env_with({{"TZ", ":Europe/Paris"}})), "Europe/Paris");
  // Refused for its "..", before any file is looked for.
  auto fallback = system_time_zone(env_with({{"TZ", "../../etc/passwd"}}));
  EXPECT_NE(fallback, "../../etc/passwd");
}

// The local time follows a set TZ, so a TZ that names no zone gives no name at all: never the one
// /etc/localtime names, whose date would not be the local one.
TEST(SystemTimeZone, ASetTzAloneDecides) {
  if (!fs::exists("/usr/share/zoneinfo/America/Los_Angeles")) GTEST_SKIP() << "no time zone database";
  dovek_testing::TempDir tzdir;
  fs::create_directories(tzdir.path() / "Mars");
  // The lookup asks only whether a regular file is there and does not read it, so these four bytes
  // are enough to make "Mars/Base" a zone.
  std::ofstream(tzdir.path() / "Mars" / "Base") << "TZif";
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> zone;
  };
  // Each row without a name fails at a different point or for a different cause: "XYZ3" has
  // allowed characters but no file, the rule with commas has forbidden characters, and /etc/passwd
  // is a file whose path holds no "zoneinfo/". The last row names a real zone that the given TZDIR
  // does not contain.
  const Case cases[] = {
      {{{"TZ", "America/Los_Angeles"}}, "America/Los_Angeles"},
      {{{"TZ", "/usr/share/zoneinfo/America/Los_Angeles"}}, "America/Los_Angeles"},
      {{{"TZ", ":/usr/share/zoneinfo/posix/America/Los_Angeles"}}, "America/Los_Angeles"},
      {{{"TZ", "XYZ3"}}, std::nullopt},
      {{{"TZ", "PST8PDT,M3.2.0,M11.1.0"}}, std::nullopt},
      {{{"TZ", ""}}, std::nullopt},
      {{{"TZ", "Nowhere/Town"}}, std::nullopt},
      {{{"TZ", "/nowhere/zoneinfo/America/Los_Angeles"}}, std::nullopt},
      {{{"TZ", "/etc/passwd"}}, std::nullopt},
      {{{"TZ", "Mars/Base"}, {"TZDIR", tzdir.path().string()}}, "Mars/Base"},
      {{{"TZ", "America/Los_Angeles"}, {"TZDIR", tzdir.path().string()}}, std::nullopt},
  };
  // The message shows TZ's value, because "TZ" sorts before "TZDIR" in the map.
  for (const auto& c : cases) EXPECT_EQ(system_time_zone(env_with(c.vars)), c.zone) << c.vars.begin()->second;
}

// What the block says when TZ is a rule the C library follows but that has no zone name.
TEST(EnvironmentBlock, AZoneWithoutANameIsUtcWhateverTheOffset) {
  dovek_project_instructions::ProjectInstructionsContext ctx;
  auto env = env_with({{"TZ", "XYZ3"}});
  FixedOffset minus_three(UtcOffset{-3, 0, 0});
  // With the offset of minus three hours this would be 22:00 on 6 March, so a printed 7 March
  // proves that the offset was not applied.
  auto early_utc = std::chrono::sys_days{std::chrono::year{2026} / 3 / 7} + 1h;
  // The bare nullopt leaves the outer optional empty, unlike an empty inner one, so the zone
  // lookup really runs and meets the TZ rule.
  auto block = render_environment("/w", ctx, EnvironmentInputs{&env, &minus_three, early_utc, std::nullopt});
  EXPECT_NE(block.find("  <current_date>2026-03-07</current_date>\n  <timezone>Etc/UTC</timezone>\n"),
            std::string::npos)
      << block;
}

// Holds a global AGENTS.md in the state folder, another in the repository's root, and collects
// from the subfolder "sub", so the repository's file has to be found from below.
class CollectTest : public ::testing::Test {
 protected:
  // The canonical path has its symbolic links resolved, so the expected texts can be built from
  // top_ even where the temporary folder is reached through a link.
  CollectTest() : top_(fs::canonical(tmp_.path())) {
    fs::create_directories(top_ / "state");
    fs::create_directories(top_ / "repo" / "sub");
    EXPECT_EQ(std::system(("git -C '" + (top_ / "repo").string() + "' init -q").c_str()), 0);
    std::ofstream(top_ / "state" / "AGENTS.md") << "global";
    std::ofstream(top_ / "repo" / "AGENTS.md") << "repo";
  }
  RuntimeContextBlocks collect(bool trusted) {
    CollectOptions o;
    // The zone lookup is left to the machine, but the unknown offset forces the UTC date and
    // Etc/UTC, so the block is the same everywhere.
    o.environment = {&env_, &offset_, std::chrono::sys_days{std::chrono::year{2026} / 1 / 2}, std::nullopt};
    o.workspace_trusted = trusted;
    return collect_for_config_with_cwd(top_ / "state", config_, top_ / "repo" / "sub", o);
  }

  dovek_testing::TempDir tmp_;
  // Declared after tmp_, whose path initializes it; members are built in order of declaration.
  fs::path top_;
  dovek_config::Config config_ = dovek_config::Config::default_config();
  dovek_env::Environment env_ = env_with({{"SHELL", "/bin/sh"}});
  FixedOffset offset_{std::nullopt};
};

TEST_F(CollectTest, TrustedWorkspaceGetsInstructionsTrackerAndEnvironment) {
  auto blocks = collect(true);
  std::string t = top_.string();
  // The global file comes before the repository's, each under a heading with its full path.
  EXPECT_EQ(blocks.instructions, "<project_instructions>\n\n## From: " + t + "/state/AGENTS.md\n\nglobal\n\n## From: " +
                                     t + "/repo/AGENTS.md\n\nrepo\n</project_instructions>");
  EXPECT_EQ(blocks.environment, "<environment_context>\n  <cwd>" + t + "/repo/sub</cwd>\n  <workspace_root>" + t +
                                    "/repo</workspace_root>\n  <is_git_repository>true</is_git_repository>\n"
                                    "  <shell>sh</shell>\n  <current_date>2026-01-02</current_date>\n"
                                    "  <timezone>Etc/UTC</timezone>\n</environment_context>");
  ASSERT_TRUE(blocks.nested);
  EXPECT_TRUE(blocks.nested->enabled());
}

TEST_F(CollectTest, SwitchesAndTrustDecideWhatIsRead) {
  // Without trust no instruction text is given, yet the workspace is still discovered and
  // described in the environment block.
  auto untrusted = collect(false);
  EXPECT_FALSE(untrusted.instructions);
  ASSERT_TRUE(untrusted.environment);
  EXPECT_NE(untrusted.environment->find("<workspace_root>" + (top_ / "repo").string() +
                                        "</workspace_root>\n"
                                        "  <is_git_repository>true</is_git_repository>"),
            std::string::npos);
  // A tracker is there even now, only switched off.
  EXPECT_FALSE(untrusted.nested->enabled());

  config_.include_project_instructions = false;
  EXPECT_FALSE(collect(true).instructions);
  // Put back so that the next check turns off the environment block alone.
  config_.include_project_instructions = true;
  config_.include_environment_context = false;
  auto no_env = collect(true);
  EXPECT_FALSE(no_env.environment);
  EXPECT_TRUE(no_env.instructions);
}

TEST_F(CollectTest, FoldersAboveTheHomeAreReadLikeAnyOther) {
  std::ofstream(top_ / "AGENTS.md") << "above the home";
  // The second argument is the home folder, here the repository itself, which places the file
  // written above it outside the home.
  env_ = dovek_env::Environment({{"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}}, top_ / "repo");
  auto inside = collect(true);
  ASSERT_TRUE(inside.instructions);
  EXPECT_NE(inside.instructions->find("above the home"), std::string::npos);
  env_ = dovek_env::Environment({{"SHELL", "/bin/sh"}, {"PATH", "/usr/bin:/bin"}}, top_ / "elsewhere");
  // Only the home has moved, so equal texts show that it sets no limit to the search.
  EXPECT_EQ(collect(true).instructions, inside.instructions);
}

TEST_F(CollectTest, CollectedOnTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  CollectOptions o;
  // No instant is given, so the real clock is used; the test therefore compares the instructions
  // and leaves the dated block alone.
  o.environment = {&env_, &offset_, std::nullopt, std::nullopt};
  o.workspace_trusted = true;
  // The options point at env_ and offset_, members of the fixture, and wait() blocks until the
  // collection is done, so both outlive it.
  auto blocks = dovek_async::spawn(rt.executor(),
                                   collect_blocking(rt.blocking_executor(), top_ / "state", config_, top_ / "repo", o))
                    .wait();
  ASSERT_TRUE(blocks);
  EXPECT_EQ(blocks->instructions, collect(true).instructions);
}

}  // namespace
}  // namespace dovek_runtime::context
