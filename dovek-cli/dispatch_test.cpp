// Every branch of the start-up's command routing through the real program, with its exit status
// and streams, in a temporary home.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_home.h"

namespace velmora {
namespace {

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// From `folder` under the home, which is removed once the shell stands in it when `gone`.
Ran run_in(const dovek_testing::TempHome& home, const std::string& args, const std::string& folder = "",
           bool gone = false) {
  dovek_testing::TempDir io;
  const std::string dir = (home.home() / folder).string();
  const std::string cmd = "cd '" + dir + "' && " + (gone ? "rmdir '" + dir + "' && " : std::string()) +
                          "env -i HOME='" + home.home().string() + "' PATH=/usr/bin:/bin '" + VELMORA_BINARY + "' " +
                          args + " >'" + (io.path() / "out").string() + "' 2>'" + (io.path() / "err").string() +
                          "' </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WEXITSTATUS(raw), dovek_testing::read_file(io.path() / "out"), dovek_testing::read_file(io.path() / "err")};
}

struct Case {
  const char* args;
  int status;
  const char* out_start;
  const char* err_start;
};

void expect_cases(const dovek_testing::TempHome& home, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    Ran r = run_in(home, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << c.args << ": " << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.args << ": " << r.err;
    if (*c.out_start == '\0') {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
}

TEST(Dispatch, EveryCommandReachesItsBranchWithItsStatus) {
  dovek_testing::TempHome home;
  const char* not_tty = "error: stdout is not a TTY; use 'velmora exec' for non-interactive use\n";
  expect_cases(home, {
                         // The chat, also as `resume` with a prefix.
                         {"", 1, "", not_tty},
                         {"resume abc", 1, "", not_tty},
                         {"logout", 0, "", "Logged out."},
                         {"whoami", 0, "(not logged in", ""},
                         // Before the configuration.
                         {"update --host box", 1, "", "error: Could not list your devices: not logged in"},
                         {"toolchain status", 0, "Absent\n", ""},
                         {"trust list", 0, "", ""},
                         {"browser --state-dir rel status", 1, "",
                          "error: config error: state root must be an absolute directory without parent traversal"},
                         // After it.
                         {"config get default_model", 0, "claude", ""},
                         {"exec hi", 1, "", "error: workspace is not trusted: "},
                         {"mcp logout srv", 0, "", "Logged out of MCP server 'srv'.\n"},
                         {"mcp list", 0, "playwright  disabled  tools=0  capability=browser  transport=stdio\n", ""},
                         {"mcp test srv", 1, "", "error: unknown MCP server 'srv'. enabled: (none)\n"},
                         {"models", 1, "", "error: not logged in"},
                         {"sessions ls", 0, "(no sessions)\n", ""},
                         {"skills list", 0, "(no skills found — add a ", ""},
                         {"remote-control status", 0, "Remote control is off.", ""},
                         {"app-server status", 0, "The Dovek daemon is not running.", ""},
                         {"agent-catalog", 1, "", "error: missing input\n"},
                         {"project-catalog", 1, "", "error: Unable to read this machine's projects\n"},
                     });
}

// In a folder that is gone, `mcp test` still checks the name against the configuration first and
// names the folder's failure only when it connects; `mcp list` needs the folder at once.
TEST(Dispatch, McpTestReadsTheFolderOnlyWhenItConnects) {
  dovek_testing::TempHome home;
  dovek_testing::write_file(home.state_root() / "config.toml",
                            "[mcp.servers.srv]\ncommand = \"/bin/true\"\n[mcp.servers.bad]\ncommand = \"\"\n");
  dovek_testing::TempDir io;
  const std::filesystem::path gone = home.home() / "gone";
  struct Row {
    const char* args;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"mcp test zzz", "", "error: unknown MCP server 'zzz'. enabled: bad, srv\n"},
      {"mcp test bad", "", "error: config error: mcp server \"bad\": command must not be empty\n"},
      {"mcp test srv", "→ connecting 'srv'…\n", "error: No such file or directory (os error 2)\n"},
      {"mcp list", "", "error: No such file or directory (os error 2)\n"},
  };
  for (const Row& row : rows) {
    std::filesystem::create_directories(gone);
    // The shell enters the folder and removes it, so the program starts in a folder that is gone.
    const std::string cmd = "cd '" + gone.string() + "' && rmdir '" + gone.string() + "' && env -i HOME='" +
                            home.home().string() + "' PATH=/usr/bin:/bin '" + VELMORA_BINARY + "' " + row.args + " >'" +
                            (io.path() / "out").string() + "' 2>'" + (io.path() / "err").string() + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(raw), 1) << row.args;
    EXPECT_EQ(dovek_testing::read_file(io.path() / "out"), row.out) << row.args;
    EXPECT_EQ(dovek_testing::read_file(io.path() / "err"), row.err) << row.args;
  }
}

// The early commands never read config.toml; the others stop at it.
TEST(Dispatch, ABrokenConfigurationStopsOnlyTheCommandsThatLoadIt) {
  dovek_testing::TempHome home;
  dovek_testing::write_file(home.state_root() / "config.toml", "default_model = [\n");
  expect_cases(home, {
                         {"toolchain status", 0, "Absent\n", ""},
                         // Only the remote form of update reads the configuration.
                         {"update --host box", 1, "", "error: TOML parse error at line 1"},
                         // The doctor reports the configuration instead of stopping at it.
                         {"doctor --summary", 1, "Velmora Doctor: fail (16 checks, 1 failed, ", ""},
                         {"browser --state-dir rel status", 1, "", "error: config error: state root must be"},
                         {"models", 1, "", "error: "},
                         {"config get default_model", 1, "", "error: "},
                     });
  EXPECT_FALSE(std::filesystem::exists(home.state_root() / "logs"));
}

TEST(Dispatch, AFolderRemovedUnderTheCommandIsTheSystemsError) {
  dovek_testing::TempHome home;
  const char* gone = "No such file or directory (os error 2)";
  for (const char* args : {"exec hi", "trust add", "sessions ls --here"}) {
    std::filesystem::create_directory(home.home() / "gone");
    Ran r = run_in(home, args, "gone", /*gone=*/true);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find(gone), std::string::npos) << args << "\n" << r.err;
  }
}

}  // namespace
}  // namespace velmora
