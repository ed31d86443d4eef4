// `velmora browser` through the real program in a temporary home: the status record, the access
// switches, the checks of an installed bundle (refused here, where signatures cannot be checked)
// and the settings scope of --state-dir.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_home.h"

namespace velmora::cmd::browser {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class BrowserCommandTest : public dovek_testing::TempHomeTest {
 protected:
  // `args` goes into the shell line as it is, so callers quote their own paths. env -i leaves the
  // program just HOME and PATH, which keeps the developer's settings out, and the empty standard
  // input keeps it from waiting for a terminal.
  Ran velmora(const std::string& args) {
    dovek_testing::TempDir io;
    const std::string cmd = "cd '" + home().string() + "' && env -i HOME='" + home().string() +
                            "' PATH=/usr/bin:/bin '" + VELMORA_BINARY + "' browser " + args + " >'" +
                            (io.path() / "out").string() + "' 2>'" + (io.path() / "err").string() + "' </dev/null";
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code: an exit with 1 usually arrives as 256,
    // and WEXITSTATUS turns it back into 1.
    return {WEXITSTATUS(raw), dovek_testing::read_file(io.path() / "out"), dovek_testing::read_file(io.path() / "err")};
  }
  // A bundle with its executable and extension, outside the home folder's Applications.
  fs::path fake_bundle() {
    // Kept away from Applications so that setup treats it as the user's own bundle and does not
    // see its install location.
    const fs::path app = home() / "elsewhere" / "Pelko.app";
    dovek_testing::write_file(app / "Contents" / "MacOS" / "Chromium", "#!/bin/sh\n");
    fs::permissions(app / "Contents" / "MacOS" / "Chromium", fs::perms::owner_all);
    return app / "Contents" / "MacOS" / "Chromium";
  }
};

// The message is followed by its cause, which holds only where signatures cannot be checked. The
// status record carries the message without the cause.
constexpr const char* kRefused =
    "error: This installation is not a compatible signed Pelko release. The configured installation was preserved.: "
    "code signatures cannot be checked on this platform\n";

TEST_F(BrowserCommandTest, WithoutPelko) {
  struct Case {
    const char* args;
    int status;
    const char* out;
    const char* err;
  };
  // The rows share one home and run in order: each `chrome status` row shows the effect of the
  // switch row before it. Disabling works with nothing installed, while enabling needs a bundle.
  // The setup row holds only where Pelko cannot be installed.
  const Case cases[] = {
      {"status", 0, "{\"enabled\":false,\"installed\":false,\"problem\":null,\"installation\":\"automatic\"}\n", ""},
      {"check", 1, "",
       "error: Setup required. On Apple Silicon run `velmora browser setup`. On other platforms install Pelko and "
       "configure browser.native.executable.\n"},
      {"enable", 1, "", "error: Install Pelko before enabling its browser extension.\n"},
      {"disable", 0, "", ""},
      {"setup", 1, "",
       "error: Pelko cannot be installed on this system. Install Pelko and configure browser.native.executable.\n"},
      {"bridge", 1, "", "error: Enable Pelko in /browser.\n"},
      {"chrome status", 0, "false\n", ""},
      {"chrome enable", 0, "", ""},
      {"chrome status", 0, "true\n", ""},
      {"chrome disable", 0, "", ""},
      {"chrome status", 0, "false\n", ""},
      {"chrome check", 1, "", "error: Enable Google Chrome in /browser first.\n"},
  };
  for (const auto& c : cases) {
    Ran r = velmora(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
}

TEST_F(BrowserCommandTest, AConfiguredBundleIsOnlyVerifiedAndRefusedHere) {
  const fs::path exe = fake_bundle();
  dovek_testing::write_file(state_root() / "config.toml", "[browser.native]\nexecutable = \"" + exe.string() + "\"\n");
  // Standard output stays empty because the signature fails before the version line is printed.
  // enable must refuse the bundle as well, not just setup and check.
  for (const char* args : {"setup", "check", "enable"}) {
    Ran r = velmora(args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, kRefused) << args;
  }
  // The same bundle makes status report a problem but still exit with 0.
  Ran status = velmora("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            "{\"enabled\":false,\"installed\":true,\"problem\":\"This installation is not a compatible signed Pelko "
            "release. The configured installation was preserved.\",\"installation\":\"automatic\"}\n");
  // Nothing was installed into the home folder's Applications.
  EXPECT_FALSE(fs::exists(home() / "Applications"));
}

TEST_F(BrowserCommandTest, StateDirNamesTheSettingsScope) {
  // The folder does not exist yet, so enabling Chrome has to create it.
  const fs::path scope = home() / "account-scope";
  Ran on = velmora("--state-dir '" + scope.string() + "' chrome enable");
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(velmora("--state-dir '" + scope.string() + "' chrome status").out, "true\n");
  // The default scope must be untouched by the switch made in the other one.
  EXPECT_EQ(velmora("chrome status").out, "false\n");
  // The program runs inside the home folder, where "scope" could be resolved, yet a relative path
  // is refused.
  Ran relative = velmora("--state-dir scope chrome status");
  EXPECT_EQ(relative.status, 1);
  EXPECT_TRUE(relative.err.starts_with("error: config error: state root must be an absolute directory"))
      << relative.err;
}

}  // namespace
}  // namespace velmora::cmd::browser
