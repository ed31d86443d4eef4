// The built-in browser server's runtime readiness: probe answers, node versions, and the check
// against a fake node on the PATH.

#include "dovek-mcp/browser_runtime.h"

#include <signal.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_mcp {
namespace {

namespace fs = std::filesystem;

// Each case feeds one exit status and one output to parse_probe. A nonzero status turns even a
// "ready" answer into a failure that quotes its detail. At status 0 the "status" member picks the
// message, and a value with no message of its own, such as "weird", falls back to the general
// failure text.
TEST(BrowserRuntimeTest, ProbeAnswers) {
  using browser_runtime::parse_probe;
  struct Case {
    int status;
    std::string out;
    std::string result;
  };
  const Case cases[] = {
      {0, R"({"status":"ready","detail":"/b/chrome"})", "/b/chrome"},
      {0, R"({"status":"installed","detail":"/b/chrome"})", "/b/chrome"},
      {1, R"({"status":"ready","detail":"/b/chrome"})", "Browser readiness probe failed: /b/chrome"},
      {0, "oops", "Browser readiness probe failed: invalid response; rerun `velmora playwright setup`"},
      {0, R"({"status":"missing_package","detail":"x"})",
       "The pinned browser provider package is missing or incomplete. Run `velmora playwright setup`."},
      {0, R"({"status":"missing_browser","detail":"/b/c"})",
       "The matching browser binary is missing: /b/c. Run `velmora playwright setup`."},
      {0, R"({"status":"launch_failed","detail":"boom"})",
       "Browser launch failed: boom. Check `velmora playwright check` and the host's sandbox/permissions."},
      {0, R"({"status":"weird","detail":"d"})", "Browser readiness probe failed: d"},
  };
  for (const auto& k : cases) {
    // The result is either a path or an error, so one expected string per case covers both
    // outcomes.
    auto r = parse_probe({k.status, k.out, ""});
    EXPECT_EQ(r ? *r : r.error().message(), k.result) << k.out;
  }
  // A leading "v", a leading "+" and a trailing newline are all accepted, and the number ends at
  // the first dot.
  EXPECT_EQ(browser_runtime::node_major("v22.0.0\n"), 22u);
  EXPECT_EQ(browser_runtime::node_major("+21.7"), 21u);
  EXPECT_EQ(browser_runtime::node_major("vx"), std::nullopt);
  // The major version is an unsigned 32-bit number: one past it is no version at all.
  EXPECT_EQ(browser_runtime::node_major("v4294967295.0.0"), 4294967295u);
  EXPECT_EQ(browser_runtime::node_major("v4294967296.0.0"), std::nullopt);
  // This number is 2^64 + 22. A parser that let 64-bit arithmetic wrap would read it as 22 and
  // accept the version, so overflow has to end in no value.
  EXPECT_EQ(browser_runtime::node_major("v18446744073709551638"), std::nullopt);
}

// Runs the readiness check against shell scripts that stand in for node. The bin folder does not
// exist until a test writes a script into it, so a check made before that finds no node.
class FakeNodeTest : public ::testing::Test {
 protected:
  // A fake node on the PATH that prints `version`, exits with `status`, and answers the probe
  // script with `answer`.
  void fake_node(const std::string& version, int status, const std::string& answer) {
    fs::create_directories(bin_);
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // before it is made executable and run. `status` applies to the --version branch only.
    // `version` goes into the script unquoted and `answer` between single quotes, so neither may
    // hold characters that would end or change the shell command. A second call replaces the
    // script.
    std::ofstream(bin_ / "node") << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " << version << "; exit " << status
                                 << "; fi\nprintf '%s' '" << answer << "'\n";
    fs::permissions(bin_ / "node", fs::perms::owner_all);
  }
  // Writes the two files next to each other as the check expects them. cli.js can stay empty
  // because the fake node does not read it.
  void package(const std::string& version) {
    fs::path pkg = tmp_.path() / "pkg";
    fs::create_directories(pkg);
    std::ofstream(pkg / "package.json") << "{\"version\": \"" << version << "\"}";
    std::ofstream(pkg / "cli.js") << "";
  }
  std::string check() {
    // PATH holds only the test's own folder, so a real node on the host cannot be picked up.
    auto env = dovek_env::Environment({{"PATH", bin_.native()}}, {});
    // The check runs on the runtime while the test thread blocks in wait(). The entry path is the
    // one package() writes to, and the launch flag is off.
    auto r =
        dovek_async::spawn(rt_.executor(), browser_runtime::check_ready(tmp_.path() / "pkg/cli.js", tmp_.path(), {}, {},
                                                                        false, env, rt_.blocking_executor()))
            .wait();
    return r ? *r : r.error().message();
  }
  dovek_async::Runtime rt_{1};
  dovek_testing::TempDir tmp_;
  // Initialized from tmp_, so it has to stay declared after it.
  fs::path bin_ = tmp_.path() / "bin";
};

// Each step repairs what the step before failed on, so the sequence of messages also fixes the
// order of the checks: node found, version, package, probe.
TEST_F(FakeNodeTest, ReadinessCheck) {
  const std::string hint =
      "Install Node.js 22 or newer with npm, add their bin directory to the Dovek server's PATH, then run `velmora "
      "playwright setup`. Download an LTS release from https://nodejs.org/en/download (Debian 13 ships an older Node "
      "version).";
  EXPECT_EQ(check(), "Node.js is missing from the MCP child PATH. " + hint);
  // No package exists yet, and still the version is what gets reported: 21 is below 22, and the
  // version is judged before the package.
  fake_node("v21.7.3", 0, "");
  EXPECT_EQ(check(), "Node.js 22 or newer is required (found v21.7.3). " + hint);
  // A major number that does not fit in 32 bits counts as no version, and the message quotes the
  // text as node printed it.
  fake_node("v4294967296.0.0", 0, "");
  EXPECT_EQ(check(), "Node.js 22 or newer is required (found v4294967296.0.0). " + hint);
  // The exit status of node is not consulted.
  fake_node("v22.0.0", 1, R"({"status":"installed","detail":"/b/chrome"})");
  package("0.0.82");
  // A package of another version is reported just like an absent one: 0.0.82 is there, but 0.0.83
  // is pinned.
  EXPECT_EQ(check(), "The pinned browser provider package is missing or incomplete. Run `velmora playwright setup`.");
  package("0.0.83");
  // Only package.json has changed since the failure above, so the probe now runs and its detail
  // becomes the result.
  EXPECT_EQ(check(), "/b/chrome");
}

TEST_F(FakeNodeTest, VersionCheckThatHangsIsKilledWithItsGroup) {
  fs::create_directories(bin_);
  fs::path pid_file = tmp_.path() / "pid";
  // exec puts sleep in the place of the shell under the same process id, so the id in the file is
  // that of the process that hangs. sleep is named by its full path because PATH holds only the
  // test's folder.
  std::ofstream(bin_ / "node") << "#!/bin/sh\necho $$ > " << pid_file.native() << "\nexec /bin/sleep 30\n";
  fs::permissions(bin_ / "node", fs::perms::owner_all);
  EXPECT_EQ(check(), "Browser readiness probe timed out");
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  // Without a real id the next line would prove nothing: kill with id 0 addresses the test's own
  // process group and succeeds.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
  // not been reaped still counts as existing, so this needs the check to have collected it too.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The version check is not stopped with a grace: past its 5 seconds the check is over, and a node
// that would linger on a terminate signal is killed at once instead of being waited for.
TEST_F(FakeNodeTest, VersionCheckPastItsLimitIsKilledWithoutAGrace) {
  fs::create_directories(bin_);
  fs::path termed = tmp_.path() / "termed";
  // The trap leaves a file behind if a terminate signal arrives, and the loop then goes on, so
  // such a signal would not end the script. The shell runs a trap only after its current command,
  // which is why each sleep lasts just one second. A kill signal cannot be trapped and leaves no
  // file.
  std::ofstream(bin_ / "node") << "#!/bin/sh\ntrap 'echo term > " << termed.native()
                               << "' TERM\nwhile :; do /bin/sleep 1; done\n";
  fs::permissions(bin_ / "node", fs::perms::owner_all);
  EXPECT_EQ(check(), "Browser readiness probe timed out");
  EXPECT_FALSE(fs::exists(termed)) << "the version check was sent a terminate signal and waited for";
}

TEST_F(FakeNodeTest, SetupCommandRunsInThePinnedRuntimeFolder) {
  auto paths = dovek_config::paths::Paths::from_root(tmp_.path() / "state").value();
  auto env = dovek_env::Environment({{"PATH", bin_.native()}, {"SECRET_TOKEN", "x"}}, {});
  // The bin folder has not been created, so npm cannot be found and no command comes back.
  auto missing = browser_runtime::setup_command(paths, "npm", {"install"}, env);
  ASSERT_FALSE(missing);
  fake_node("v22.1.0", 0, "");
  std::ofstream(bin_ / "npm") << "#!/bin/sh\n";
  fs::permissions(bin_ / "npm", fs::perms::owner_all);
  auto cmd = browser_runtime::setup_command(paths, "npm", {"install", "--prefix", "x"}, env);
  ASSERT_TRUE(cmd) << cmd.error().message();
  // The bare name has been resolved through PATH to a full path.
  EXPECT_EQ(cmd->program, bin_ / "npm");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"install", "--prefix", "x"}));
  // Nothing has created this folder: setup_command describes a command and does not start it. The
  // browsers folder checked next lies beside the version folder and not inside it.
  EXPECT_EQ(cmd->cwd, tmp_.path() / "state" / "playwright" / "0.0.83");
  EXPECT_EQ(cmd->env.at("PLAYWRIGHT_BROWSERS_PATH"), (tmp_.path() / "state" / "playwright" / "browsers").native());
  EXPECT_EQ(cmd->env.at("PATH"), bin_.native());
  // A variable of the caller's environment that is not meant for the child must not reach it,
  // while PATH does.
  EXPECT_FALSE(cmd->env.contains("SECRET_TOKEN"));
  auto node = browser_runtime::setup_command(paths, "node", {"cli.js", "install-browser", "chromium"}, env);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->program, bin_ / "node");
}

// The offline run from the `playwright` subcommand: the pinned entry under the state root, the
// runtime's browsers folder and this process's current folder, with the caller's launch flag.
class OfflineRunTest : public FakeNodeTest {
 protected:
  // The current folder belongs to the whole process. It is noted before a test moves away and
  // restored in TearDown, which runs before the fixture's members, and with them the temporary
  // folder, are destroyed.
  void SetUp() override { previous_ = fs::current_path(); }
  void TearDown() override { fs::current_path(previous_); }

  // A node that notes each run, its folder, its browsers folder and its arguments after the
  // script, and answers the probe as installed.
  void recording_node() {
    fs::create_directories(bin_);
    // The run is noted before the arguments are looked at, so even a version check leaves a trace
    // in runs_. The probe file is overwritten by each probe and holds four lines: folder, browsers
    // folder, entry and launch flag.
    std::ofstream(bin_ / "node") << "#!/bin/sh\necho run >> " << runs_.native()
                                 << "\nif [ \"$1\" = --version ]; then echo v22.3.0; exit 0; fi\n"
                                    "printf '%s\\n' \"$(pwd -P)\" \"$PLAYWRIGHT_BROWSERS_PATH\" \"$3\" \"$4\" > "
                                 << probe_.native()
                                 << "\nprintf '%s' '{\"status\":\"installed\",\"detail\":\"/b/chrome\"}'\n";
    fs::permissions(bin_ / "node", fs::perms::owner_all);
  }
  std::string run_offline(bool launch) {
    auto env = dovek_env::Environment({{"PATH", bin_.native()}}, {});
    auto r = dovek_async::spawn(rt_.executor(),
                                browser_runtime::run_offline(paths_, {}, launch, env, rt_.blocking_executor()))
                 .wait();
    return r ? *r : r.error().message();
  }
  fs::path previous_;
  fs::path runs_ = tmp_.path() / "runs";
  fs::path probe_ = tmp_.path() / "probe";
  dovek_config::paths::Paths paths_ = dovek_config::paths::Paths::from_root(tmp_.path() / "state").value();
};

TEST_F(OfflineRunTest, RunsThePinnedEntryWithTheRuntimeSettingsFromTheCurrentFolder) {
  recording_node();
  const fs::path entry = paths_.playwright_mcp_entry();
  fs::create_directories(entry.parent_path());
  // The version has to be the pinned one, or the check would stop before the probe and nothing
  // would be recorded.
  std::ofstream(entry.parent_path() / "package.json") << R"({"version": "0.0.83"})";
  std::ofstream(entry) << "";
  const fs::path work = tmp_.path() / "work";
  fs::create_directories(work);
  fs::current_path(work);
  ASSERT_EQ(run_offline(/*launch=*/true), "/b/chrome");
  // The script prints its folder with symbolic links resolved, so the expected path has to be
  // canonical as well.
  EXPECT_EQ(dovek_testing::read_file(probe_), fs::canonical(work).native() + "\n" +
                                                  (tmp_.path() / "state" / "playwright" / "browsers").native() + "\n" +
                                                  entry.native() + "\ntrue\n");
  ASSERT_EQ(run_offline(/*launch=*/false), "/b/chrome");
  EXPECT_TRUE(dovek_testing::read_file(probe_).ends_with("\nfalse\n")) << dovek_testing::read_file(probe_);
}

TEST_F(OfflineRunTest, ADeletedCurrentFolderStartsNothing) {
  recording_node();
  const fs::path gone = tmp_.path() / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // The process now stands in a folder that no longer exists, so asking for the current folder
  // fails with ENOENT.
  fs::remove(gone);
  EXPECT_EQ(run_offline(/*launch=*/true),
            "Browser runtime command failed: " + dovek_fs::io::IoError::from_errno(ENOENT).message());
  // The script notes version checks too, so a missing file shows that not even the first step of
  // the readiness check ran.
  EXPECT_FALSE(fs::exists(runs_)) << "node was started";
}

}  // namespace
}  // namespace dovek_mcp
