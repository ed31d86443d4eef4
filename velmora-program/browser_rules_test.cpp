/*
 * Tests the browser rules with real shell commands, temporary directories and fake runners, so no
 * installed Pelko or disk image is needed. Most tests walk a table of cases and compare whole
 * messages, with outcome() flattening a result into one string. The mount tests record each
 * command in a vector and check it after the guard has gone, since the detach happens in its
 * destructor.
 */
#include "velmora-program/browser_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "env/environment.h"
#include "testing/temp_home.h"

namespace velmora_program::browser_rules {
namespace {

namespace fs = std::filesystem;

// Written out again, as the constants in the implementation are local to it; a change of wording
// there fails here.
constexpr const char* kRefused =
    "This installation is not a compatible signed Pelko release. The configured installation was preserved.";
constexpr const char* kMissing = "Install a Pelko release with the bundled Pelko Browser Use extension.";
constexpr const char* kNotInBundle = "Expected the Chromium executable inside a Pelko application bundle";

// The "ok: " prefix keeps a success whose text looks like an error from matching one. display()
// includes the causes after the message.
std::string outcome(const std::expected<std::string, CliError>& r) { return r ? "ok: " + *r : r.error().display(); }

std::string read_all(std::FILE* f) {
  // The same stream was just written, and C requires a flush or a move of the position before it
  // is read. Rewinding also starts the read at the first byte.
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(BrowserCommandOutput, OutputErrorsAndStartFailures) {
  // The cases cover trimmed output with noise on standard error, a byte that is not UTF-8 replaced
  // by U+FFFD, an exit code of 3, a death by signal that leaves no error text, and a program that
  // cannot be started.
  struct Case {
    std::string program, script, expected;
  } cases[] = {
      {"/bin/sh", "printf '  out\\n\\n'; printf noise >&2", "ok: out"},
      {"/bin/sh", "printf '\\377x'", "ok: \xEF\xBF\xBDx"},
      {"/bin/sh", "printf 'out'; printf '\\n  disk busy \\n' >&2; exit 3", "/bin/sh failed: disk busy"},
      {"/bin/sh", "kill -9 $$", "/bin/sh failed: "},
      {"/nonexistent/hdiutil", "", "start /nonexistent/hdiutil: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The environment is empty, so the scripts use only what the shell has built in: printf, exit
    // and kill.
    EXPECT_EQ(outcome(command_output(Command{c.program, {"-c", c.script}, {}})), c.expected) << c.script;
  }
}

TEST(BrowserCommandOutput, BothStreamsAreReadAsTheyFill) {
  // More than a pipe holds on each stream: reading one to its end first would never finish.
  auto r = command_output(
      Command{"/bin/sh", {"-c", "yes e | head -n 100000 >&2; yes o | head -n 100000"}, {"PATH=/usr/bin:/bin"}});
  // PATH is given in the command above because yes and head are separate programs that the shell
  // has to find.
  ASSERT_TRUE(r) << r.error().display();
  // 100000 lines of "o" and a newline make 200000 bytes; trimming takes the last newline, which
  // leaves 199999.
  EXPECT_EQ(r->size(), 199999u);
}

TEST(PelkoBundle, SignatureAndExtensionChecks) {
  dovek_testing::TempDir dir;
  fs::path bundle = dir.path() / "Pelko.app";
  fs::path exe = bundle / "Contents/MacOS/Chromium";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "bin";

  // Without codesign every bundle is refused unchecked; with it, the check runs codesign itself.
  EXPECT_EQ(outcome(verify_pelko_signature(exe, SignatureCheck::Unavailable)),
            std::string(kRefused) + ": code signatures cannot be checked on this platform");
  // These results are fixed only where codesign is absent. There the default check must equal the
  // unavailable one, and forcing codesign must give its start failure as the cause.
  if (!fs::exists("/usr/bin/codesign")) {
    EXPECT_EQ(kPlatformSignatureCheck, SignatureCheck::Unavailable);
    EXPECT_EQ(outcome(verify_pelko_signature(exe)), outcome(verify_pelko_signature(exe, SignatureCheck::Unavailable)));
    EXPECT_EQ(outcome(verify_pelko_signature(exe, SignatureCheck::Codesign)),
              std::string(kRefused) + ": start /usr/bin/codesign: No such file or directory (os error 2)");
  }
  // A path outside a bundle is refused before any signature check, so these three results do not
  // depend on the machine.
  EXPECT_EQ(outcome(verify_pelko_signature(dir.path() / "Chromium", SignatureCheck::Codesign)), kNotInBundle);
  EXPECT_EQ(outcome(verify_pelko_signature(dir.path() / "Chromium")), kNotInBundle);
  EXPECT_EQ(outcome(verify_pelko_signature(bundle / "Contents/MacOS/Other")), kNotInBundle);

  auto missing = pelko_extension_path(bundle);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), kMissing);
  fs::create_directories(extension_file(bundle));  // a directory is not the file
  // The executable exists, yet the check fails: a directory with the extension's name does not
  // count.
  EXPECT_FALSE(check_pelko_extension(exe));
  fs::remove(extension_file(bundle));
  std::ofstream(extension_file(bundle)) << "crx";
  EXPECT_EQ(pelko_extension_path(bundle).value(), extension_file(bundle));
  EXPECT_TRUE(check_pelko_extension(exe));
  // 32 letters of identifier and the 4 characters of ".crx".
  EXPECT_EQ(extension_file(bundle).filename().native().size(), 32u + 4u);
  // A bare name has no three parents to climb, so the failure is about the bundle and not about a
  // missing extension.
  EXPECT_EQ(check_pelko_extension("Chromium").error().display(), "Pelko bundle");
}

TEST(PelkoBundle, ProblemIsTheFirstFailingCheck) {
  // Each fake failure has the cause "why", so a result of plain "signature" shows that causes are
  // left out of the problem.
  auto fails = [](const char* text) {
    return [text](const fs::path&) { return std::unexpected(CliError(text, {"why"})); };
  };
  auto signed_ok = [](const fs::path&) -> std::expected<std::string, CliError> { return "146.0.7680.80"; };
  auto present = [](const fs::path&) -> std::expected<void, CliError> { return {}; };
  fs::path exe = "/Applications/Pelko.app/Contents/MacOS/Chromium";
  // In the first case both checks would fail, yet without an executable neither is asked. The last
  // case leaves the checks at their defaults and so runs the real signature check; the message is
  // the same whether codesign refuses the bundle or is not there.
  struct Case {
    std::optional<fs::path> exe;
    InstalledChecks checks;
    std::optional<std::string> problem;
  } cases[] = {
      {std::nullopt, {fails("signature"), fails("extension")}, std::nullopt},
      {exe, {fails("signature"), fails("extension")}, "signature"},
      {exe, {signed_ok, fails("extension")}, "extension"},
      {exe, {signed_ok, present}, std::nullopt},
      {exe, {}, kRefused},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_problem(c.exe, c.checks), c.problem);
}

TEST(PelkoInstallTarget, OnlyANotFoundTargetIsFree) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The link exists but its target does not. A lookup that followed it would call the place free.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  std::string occupied = " is already occupied. Inspect the existing installation before retrying.";
  // Used on a path where nothing exists, to show that a target that cannot be examined is treated
  // as occupied.
  auto denied = [](const fs::path&) { return std::make_error_code(std::errc::permission_denied); };
  struct Case {
    fs::path target;
    Lookup lookup;
    std::string expected;
  } cases[] = {
      {dir.path() / "Pelko.app", lookup_no_follow, "ok"},
      {dir.path() / "file", lookup_no_follow, (dir.path() / "file").native() + occupied},
      {dir.path() / "dangling", lookup_no_follow, (dir.path() / "dangling").native() + occupied},
      {dir.path() / "Pelko.app", denied, (dir.path() / "Pelko.app").native() + occupied},
  };
  for (const auto& c : cases) {
    auto r = check_install_target(c.target, c.lookup);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.expected);
  }
}

TEST(BrowserBridge, EnvironmentIsBuiltFromNothing) {
  // Holds an empty XDG_CONFIG_HOME, which must be passed on, and PATH and SECRET, which must not
  // be.
  dovek_env::Environment env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"PATH", "/usr/bin"}, {"SECRET", "s"}},
                             std::nullopt);
  auto self = []() -> std::expected<fs::path, CliError> { return fs::path("/opt/velmora/bin/velmora"); };
  auto lost = []() -> std::expected<fs::path, CliError> {
    return std::unexpected(CliError("resolve current executable"));
  };

  // Passing `lost` proves the point: if the Pelko branch asked for the program's path, this call
  // would fail.
  auto pelko = bridge_environment(BridgeProvider::Pelko, "/state/browser", env, lost);
  ASSERT_TRUE(pelko) << "the Pelko bridge does not call the program back";
  EXPECT_EQ(*pelko, (Variables{{"VELMORA_PELKO_ONLY", "1"}, {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}));

  auto chrome = bridge_environment(BridgeProvider::Chrome, "/state/browser", env, self);
  ASSERT_TRUE(chrome);
  // Comparing whole vectors checks the order as well, and would show any extra variable.
  EXPECT_EQ(*chrome, (Variables{{"VELMORA_BROWSER_PROVIDER", "chrome"},
                                {"VELMORA_BROWSER_CLI", "/opt/velmora/bin/velmora"},
                                {"VELMORA_BROWSER_STATE_DIR", "/state/browser"},
                                {"HOME", "/home/u"},
                                {"XDG_CONFIG_HOME", ""}}));

  // The same `lost` that Pelko ignored stops Chrome, and its error comes back unchanged.
  auto failed = bridge_environment(BridgeProvider::Chrome, "/state/browser", env, lost);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "resolve current executable");
}

TEST(MountedImage, DetachThenRemoveWhateverHappens) {
  dovek_testing::TempDir dir;
  // `detach` is what the fake runner answers; `err` is the text expected on the stream, with MP in
  // place of the mount point.
  struct Case {
    std::expected<std::string, CliError> detach;
    std::string err;
  } cases[] = {
      {"", ""},
      {std::unexpected(CliError("/usr/bin/hdiutil failed: resource busy")),
       "Could not detach MP: /usr/bin/hdiutil failed: resource busy\n"},
  };
  for (const auto& c : cases) {
    fs::path mp = dir.path() / "pelko-volume-a1B2c3";
    // A directory inside the mount point, so that the clean-up has to be recursive to succeed.
    fs::create_directories(mp / "Pelko.app");
    std::vector<Command> ran;
    std::FILE* err = std::tmpfile();
    {
      // Lives only in this block; its destructor has run by the time the checks below start.
      MountedImage image(
          mp,
          [&](const Command& cmd) {
            ran.push_back(cmd);
            return c.detach;
          },
          err);
    }
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].program, "/usr/bin/hdiutil");
    EXPECT_EQ(ran[0].args, (std::vector<std::string>{"detach", mp.native()}));
    std::string expected = c.err;
    // Puts in the real path, known only at run time. The clean case has no MP and stays empty.
    if (auto at = expected.find("MP"); at != std::string::npos) expected.replace(at, 2, mp.native());
    EXPECT_EQ(read_all(err), expected);
    std::fclose(err);
    // Checked for both cases: a failed detach does not keep the directory.
    EXPECT_FALSE(fs::exists(mp));
  }
}

TEST(MountedImage, WithoutHdiutilTheFailureIsReportedAndTheRestGoesOn) {
  dovek_testing::TempDir dir;
  fs::path mp = dir.path() / "pelko-volume-x";  // never made: nothing to remove
  std::FILE* err = std::tmpfile();
  { MountedImage image(mp, command_output, err); }
  // Nothing but the detach failure is reported: removing a directory that was never made is not an
  // error.
  EXPECT_EQ(read_all(err),
            "Could not detach " + mp.native() + ": start /usr/bin/hdiutil: No such file or directory (os error 2)\n");
  std::fclose(err);
}

TEST(MountedImage, AttachedAtAFreshVolumeDirectoryAndDetachedOnce) {
  dovek_testing::TempDir dir;
  std::vector<Command> ran;
  bool refuse = true;
  // Captures by reference, so the copies that attach_image and the image keep still write to `ran`
  // and see the current `refuse`.
  auto runner = [&](const Command& c) -> std::expected<std::string, CliError> {
    ran.push_back(c);
    if (refuse) return std::unexpected(CliError("/usr/bin/hdiutil failed: image not recognized"));
    return "";
  };
  auto refused = attach_image("/tmp/Pelko.dmg", dir.path(), runner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "/usr/bin/hdiutil failed: image not recognized");
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the mount point goes with the failure";

  refuse = false;
  // Drops the refused attach, so the counts below cover the second image alone.
  ran.clear();
  auto image = attach_image("/tmp/Pelko.dmg", dir.path(), runner);
  ASSERT_TRUE(image);
  // A copy, because mount_point() refers into the image that reset() destroys further down.
  fs::path mp = (*image)->mount_point();
  EXPECT_EQ(mp.parent_path(), dir.path());
  // The prefix is followed by six characters that make the name unique.
  EXPECT_EQ(mp.filename().native().size(), std::string("pelko-volume-").size() + 6);
  EXPECT_TRUE(mp.filename().native().starts_with("pelko-volume-"));
  EXPECT_TRUE(fs::is_directory(mp));
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].args, (std::vector<std::string>{"attach", "-readonly", "-nobrowse", "-mountpoint", mp.native(),
                                                   "/tmp/Pelko.dmg"}));
  // Destroying the image runs the detach through the runner it kept, so exactly one command is
  // added.
  image->reset();
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[1].args, (std::vector<std::string>{"detach", mp.native()}));
  EXPECT_FALSE(fs::exists(mp));
}

}  // namespace
}  // namespace velmora_program::browser_rules
