// `velmora playwright` through the real program against fake node and npm programs on the PATH,
// and one installer step against a program that never ends.

#include "dovek-cli/cmd/playwright.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "formats/json_value.h"
#include "fs/lock.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::playwright {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class PlaywrightTest : public dovek_testing::TempHomeTest {
 protected:
  PlaywrightTest() {
    fs::create_directories(bin_);
    fs::create_directories(work_);
    answer(R"({"status":"ready","detail":"/fake/chromium"})");
    // node: its version, the probe's answer from a file, and the browser installation, which
    // records its arguments and exits with the status in another file.
    script("node",
           "if [ \"$1\" = --version ]; then echo v22.1.0; exit 0; fi\n"
           "if [ \"$1\" = -e ]; then cat '" +
               (home() / "answer").string() +
               "'; exit 0; fi\n"
               "echo \"$@\" > '" +
               (home() / "browser-args").string() +
               "'\n"
               "exit $(cat '" +
               (home() / "browser-status").string() + "' 2>/dev/null || echo 0)\n");
    // npm: installs the pinned package into the --prefix folder, or fails with status 1.
    script("npm", "[ -e '" + (home() / "npm-fails").string() +
                      "' ] && exit 1\n"
                      "while [ \"$1\" != --prefix ]; do shift; done\n"
                      "d=\"$2/node_modules/@playwright/mcp\"; mkdir -p \"$d\"\n"
                      "echo '{\"version\":\"0.0.83\"}' > \"$d/package.json\"; echo new > \"$d/cli.js\"\n");
  }
  void script(const std::string& name, const std::string& body) {
    dovek_testing::write_file(bin_ / name, "#!/bin/sh\n" + body);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void answer(const std::string& json) { dovek_testing::write_file(home() / "answer", json); }
  // An installed runtime whose entry script says `marker`.
  void install_previous(const std::string& marker) {
    fs::path d = runtime() / "node_modules" / "@playwright" / "mcp";
    dovek_testing::write_file(d / "package.json", R"({"version":"0.0.83"})");
    dovek_testing::write_file(d / "cli.js", marker + "\n");
  }
  std::string entry() const {
    return dovek_testing::read_file(runtime() / "node_modules" / "@playwright" / "mcp" / "cli.js");
  }
  fs::path runtime() const { return state_root() / "playwright" / "0.0.83"; }
  // Leftover staging and backup folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state_root() / "playwright")) {
      std::string n = e.path().filename().string();
      if (n.starts_with("setup-") || n.starts_with("previous-")) names.push_back(n);
    }
    return names;
  }
  Ran velmora(const std::string& args, const fs::path& cwd) {
    dovek_testing::TempDir io;
    const std::string cmd = "cd '" + cwd.string() + "' && env -i HOME='" + home().string() + "' PATH='" +
                            bin_.string() + system_path_ + "' '" + VELMORA_BINARY + "' " + args + " >'" +
                            (io.path() / "out").string() + "' 2>'" + (io.path() / "err").string() + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WEXITSTATUS(raw), dovek_testing::read_file(io.path() / "out"), dovek_testing::read_file(io.path() / "err")};
  }
  Ran velmora(const std::string& args) { return velmora(args, work_); }

  fs::path bin_ = home() / "bin";
  std::string system_path_ = ":/usr/bin:/bin";
  fs::path work_ = home() / "work";
};

TEST_F(PlaywrightTest, CheckReportsTheProbe) {
  install_previous("old");
  Ran ready = velmora("playwright check");
  EXPECT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(ready.out, "Playwright launch verified: /fake/chromium\n");

  answer(R"({"status":"missing_browser","detail":"/fake/chromium"})");
  Ran missing = velmora("playwright check");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: The matching browser binary is missing: /fake/chromium. Run `velmora playwright setup`.\n");

  fs::remove_all(state_root() / "playwright");
  Ran no_package = velmora("playwright check");
  EXPECT_EQ(no_package.status, 1);
  EXPECT_TRUE(no_package.err.starts_with("error: The pinned browser provider package is missing")) << no_package.err;
}

TEST_F(PlaywrightTest, ACheckFromADeletedFolderStartsNothing) {
  install_previous("old");
  script("node", "touch '" + (home() / "node-ran").string() + "'\n");
  fs::path gone = home() / "gone";
  fs::create_directories(gone);
  Ran r = velmora("playwright check", gone.string() + "' && rmdir '" + gone.string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: Browser runtime command failed: ")) << r.err;
  EXPECT_FALSE(fs::exists(home() / "node-ran"));
}

TEST_F(PlaywrightTest, SetupPublishesTheNewRuntimeAndVerifiesIt) {
  install_previous("old");
  Ran r = velmora("playwright setup --with-deps");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installing @playwright/mcp@0.0.83 into " + runtime().string() +
                       "\nPlaywright launch verified: /fake/chromium\n");
  EXPECT_EQ(entry(), "new\n");
  EXPECT_EQ(dovek_testing::read_file(home() / "browser-args"),
            (runtime() / "node_modules/@playwright/mcp/cli.js").string() + " install-browser chromium --with-deps\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PlaywrightTest, AFailedStepLeavesTheVerifiedRuntimeLive) {
  struct Case {
    const char* name;
    const char* fault;  // the file that makes a step fail
    const char* err_start;
    const char* err_end;
  };
  const Case cases[] = {
      {"npm fails", "npm-fails",
       "error: provider installation failed (1); rerun `velmora playwright setup` after fixing the reported error\n",
       ""},
      {"browser installation fails", "browser-status",
       "error: browser installation failed (3); rerun `velmora playwright setup` after fixing the reported error",
       ": the previous browser runtime was restored\n"},
      {"launch check fails", "answer", "error: Browser launch failed: boom.",
       ": the previous browser runtime was restored\n"},
  };
  for (const auto& c : cases) {
    install_previous("old");
    const std::string fault = c.fault;
    if (fault == "npm-fails") dovek_testing::write_file(home() / "npm-fails", "");
    if (fault == "browser-status") dovek_testing::write_file(home() / "browser-status", "3");
    if (fault == "answer") answer(R"({"status":"launch_failed","detail":"boom"})");
    Ran r = velmora("playwright setup");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err_end)) << c.name << ": " << r.err;
    EXPECT_EQ(entry(), "old\n") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    fs::remove(home() / "npm-fails");
    fs::remove(home() / "browser-status");
    answer(R"({"status":"ready","detail":"/fake/chromium"})");
  }
}

// A setup whose terminal hangs up or that is told to end stops the installer's process group
// before it ends, instead of leaving it to run on in the state root.
TEST_F(PlaywrightTest, AnEndingSignalStopsTheInstallerWithItsGroup) {
  struct Case {
    const char* name;
    const char* caught_bit;  // the signal's bit in /proc/<pid>/status SigCgt
  };
  for (const auto& c : {Case{"TERM", "0x4000"}, Case{"HUP", "0x1"}}) {
    install_previous("old");
    const fs::path pid_file = home() / "grandchild";
    fs::remove(pid_file);
    // Sends the signal once the program catches it (or after ten seconds), so that no default
    // action races the program's own.
    script("npm", std::string("sleep 30 &\necho $! > '") + pid_file.string() +
                      "'\ni=0\n"
                      "while [ $(( 0x$(awk '/SigCgt/{print $2}' /proc/$PPID/status) & " +
                      c.caught_bit + " )) -eq 0 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done\nkill -" +
                      c.name + " $PPID\nwait\n");
    Ran r = velmora("playwright setup");
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err,
              "error: provider installation interrupted or timed out; rerun `velmora playwright setup` to finish\n")
        << c.name;
    EXPECT_EQ(entry(), "old\n") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    pid_t grandchild = std::stoi(dovek_testing::read_file(pid_file));
    EXPECT_TRUE(dovek_testing::wait_until(
        [&] {
          return ::kill(grandchild, 0) != 0 ||
                 dovek_testing::read_file("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") !=
                     std::string::npos;
        },
        std::chrono::seconds(5)))
        << c.name;
  }
}

TEST_F(PlaywrightTest, WithoutAPreviousRuntimeAFailedCheckKeepsTheNewOne) {
  answer(R"({"status":"launch_failed","detail":"boom"})");
  Ran r = velmora("playwright setup");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.ends_with(": no previous browser runtime to restore; the new one stays at " + runtime().string() + "\n"))
      << r.err;
  EXPECT_EQ(entry(), "new\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PlaywrightTest, SetupRefusals) {
  fs::create_directories(state_root() / "playwright");
  {
    auto held = dovek_fs::lock::try_lock_exclusive(state_root() / "playwright" / "setup.lock");
    ASSERT_TRUE(held && *held);
    Ran busy = velmora("playwright setup");
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "error: another browser setup is running; retry after it finishes\n");
  }
  // Only the fake programs: the system may have an npm of its own.
  fs::remove(bin_ / "npm");
  system_path_.clear();
  Ran no_npm = velmora("playwright setup");
  EXPECT_EQ(no_npm.status, 1);
  EXPECT_TRUE(no_npm.err.starts_with("error: npm is missing from the MCP child PATH. Install Node.js 22 or newer"))
      << no_npm.err;
  script("node", "echo v20.1.0\n");
  Ran old = velmora("playwright setup");
  EXPECT_EQ(old.status, 1);
  EXPECT_TRUE(old.err.starts_with("error: Node.js 22 or newer is required (found v20.1.0).")) << old.err;
}

// The doctor's browser check on an enabled built-in Playwright server probes the same runtime.
TEST_F(PlaywrightTest, DoctorChecksTheEnabledRuntime) {
  install_previous("old");
  // Every service on a closed loopback port: the doctor's other checks contact nothing else.
  std::string config = "[playwright]\nenabled = true\n[development]\n";
  for (const char* key :
       {"api_url", "search_api_url", "image_api_url", "storage_api_url", "auth_issuer", "managed_agents_url"})
    config += std::string(key) + " = \"http://127.0.0.1:1\"\n";
  dovek_testing::write_file(state_root() / "config.toml", config);
  auto playwright = [&](const std::string& args) {
    Ran r = velmora("doctor --json " + args);
    auto report = dovek_formats::json::parse(r.out);
    EXPECT_TRUE(report) << r.out << r.err;
    if (!report) return dovek_formats::json::Value();
    return report->as_object().at("checks").as_object().at("velmora.playwright");
  };
  auto summary = [](const dovek_formats::json::Value& c) { return c.as_object().at("summary").as_string(); };
  auto status = [](const dovek_formats::json::Value& c) { return c.as_object().at("status").as_string(); };

  auto installed = playwright("");
  EXPECT_EQ(status(installed), "ok");
  EXPECT_EQ(summary(installed), "Playwright installed; launch not checked (run `velmora doctor --playwright`)");
  EXPECT_EQ(installed.as_object().at("details").dump(), R"(["executable: /fake/chromium"])");

  auto launched = playwright("--playwright");
  EXPECT_EQ(status(launched), "ok");
  EXPECT_EQ(summary(launched), "Playwright launch verified");

  answer(R"({"status":"missing_browser","detail":"/fake/chromium"})");
  auto missing = playwright("--playwright");
  EXPECT_EQ(status(missing), "warning");
  EXPECT_EQ(summary(missing), "Playwright is not ready");
  const auto& issue = missing.as_object().at("issues").as_array().at(0).as_object();
  EXPECT_EQ(issue.at("cause").as_string(),
            "The matching browser binary is missing: /fake/chromium. Run `velmora playwright setup`.");
  EXPECT_EQ(issue.at("severity").as_string(), "warning");

  fs::remove_all(state_root() / "playwright");
  auto absent = playwright("");
  EXPECT_EQ(status(absent), "warning");
  EXPECT_TRUE(absent.as_object().at("issues").as_array().at(0).as_object().at("cause").as_string().starts_with(
      "The pinned browser provider package is missing"));
}

TEST(PlaywrightInstaller, AStepPastItsLimitIsKilledWithItsGroup) {
  dovek_testing::TempDir dir;
  const fs::path pid_file = dir.path() / "grandchild";
  dovek_testing::write_file(dir.path() / "slow",
                            "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  fs::permissions(dir.path() / "slow", fs::perms::owner_all);
  InstallerStep step{.command = {.program = dir.path() / "slow", .args = {}, .cwd = dir.path(), .env = {}},
                     .label = "provider installation"};
  auto r = run_installer(step, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "provider installation interrupted or timed out; rerun `velmora playwright setup` to finish");
  pid_t grandchild = std::stoi(dovek_testing::read_file(pid_file));
  // Killed with the group: the signal lands a moment after the call returns, and init reaps the
  // grandchild later still, so it may linger as a zombie.
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] {
        return ::kill(grandchild, 0) != 0 ||
               dovek_testing::read_file("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") !=
                   std::string::npos;
      },
      std::chrono::seconds(5)));
}

// In a session of its own whose controlling terminal is a new pseudo-terminal on standard input,
// runs a step that turns the terminal's echo off and outlives `limit`; exits with 0 when the
// echo is back on once the step was killed.
[[noreturn]] void run_killed_step_in_a_terminal(const fs::path& dir) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(2);
  const std::string terminal = ::ptsname(master);
  const pid_t session = ::fork();
  if (session == 0) {
    // The first terminal a session leader opens becomes its controlling terminal.
    const int slave = ::setsid() < 0 ? -1 : ::open(terminal.c_str(), O_RDWR);
    if (slave < 0 || ::dup2(slave, STDIN_FILENO) < 0) std::_Exit(2);
    InstallerStep step{.command = {.program = "/bin/sh",
                                   .args = {"-c", "stty -echo; echo > '" + (dir / "silent").string() + "'; sleep 30"},
                                   .cwd = dir,
                                   .env = {}},
                       .label = "browser installation"};
    auto ran = run_installer(step, std::chrono::milliseconds(1500));
    termios after{};
    if (ran || !fs::exists(dir / "silent") || ::tcgetattr(STDIN_FILENO, &after) != 0) std::_Exit(3);
    std::_Exit((after.c_lflag & ECHO) != 0 ? 0 : 4);
  }
  int status = 0;
  if (session < 0 || ::waitpid(session, &status, 0) != session) std::_Exit(2);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
}

// A step that held the terminal and was killed could not put back the mode it set (sudo's prompt
// without echo): the mode it was handed is back after it.
TEST(PlaywrightInstaller, AKilledStepLeavesTheTerminalInTheModeItWasHanded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dovek_testing::TempDir dir;
  EXPECT_EXIT(run_killed_step_in_a_terminal(dir.path()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::cmd::playwright
