/*
 * Runs install_update() from end to end against a local HTTP server, a temporary Applications
 * folder and a shell script in codesign's place. The fixture installs 1.4.0, publish() serves a
 * release, and run() performs the update and can record its progress as strings. Both the bundle's
 * program and the fake codesign are real scripts that get executed, so signature, version and
 * timeout failures come from actual processes. Failure tests check that the old bundle stays and
 * that no staging folder is left. The tests at the end call the text fetching, path, error and
 * swap helpers directly.
 */
#include "updater/macos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "formats/digest.h"
#include "testing/endless_body.h"
#include "testing/http_server.h"
#include "testing/tar.h"
#include "testing/temp_home.h"
#include "updater/archive.h"

namespace dovek_updater::macos {
namespace {

namespace fs = std::filesystem;
using dovek_testing::HttpRequest;
using dovek_testing::HttpResponse;
using dovek_testing::TarEntry;

// publish() uses this name in the manifest, the sums and the download path, which have to agree
// for an update to go through.
const char* const kArchiveName = "velmora-darwin-arm64.tar.gz";

// The "#!" has to be the very first bytes of the file for the system to run it as a script.
std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before its mode is set or anything runs it.
  std::ofstream(p, std::ios::binary) << text;
  // Set explicitly so that the result does not depend on the umask of the test run.
  fs::permissions(p, mode);
}

// A release of Velmora.app: its files as the gzip-compressed tar the feed serves.
struct Release {
  // Appears in the feed's latest file and in the release paths. The executable does not follow it:
  // a test that changes one has to change the other if they are to match.
  std::string version = "1.5.0";
  // What the staged program prints must be exactly "velmora " and the version, or the update is
  // refused.
  std::string executable = script("echo velmora 1.5.0");

  std::string archive() const {
    std::vector<TarEntry> entries{{"Velmora.app/", "", '5'}, {"Velmora.app/Contents/Info.plist", "<plist/>"}};
    TarEntry exe("Velmora.app/Contents/MacOS/velmora", executable);
    exe.mode = 0755;
    entries.push_back(exe);
    // Resolves from Contents/Resources to Contents/Info.plist, so it stays inside the bundle.
    entries.emplace_back("Velmora.app/Contents/Resources/Current", "../Info.plist", '2');
    return dovek_testing::tar_gz(entries);
  }
};

// In codesign's place: notes its arguments one a line, refuses a bundle without its program, and
// exits with the status in its status file (0 when there is none).
std::string fake_codesign(const fs::path& dir) {
  // Both files sit beside the script's own folder, where a test can read the arguments and plant a
  // status.
  const std::string args = (dir / "codesign.args").string(), status = (dir / "codesign.status").string();
  // The argument file is overwritten on each run, so it holds the last call only. The last
  // argument is taken as the bundle, and status 9 means that it had no program at the expected
  // place.
  return script("for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + args +
                "'\n"
                "last=\"\"; for a in \"$@\"; do last=$a; done\n"
                "[ -f \"$last/Contents/MacOS/velmora\" ] || exit 9\n"
                "[ -f '" +
                status + "' ] && exit $(cat '" + status + "')\nexit 0");
}

// Holds one installed application and one server per test. Nothing is published by the
// constructor, so a test calls publish() before run().
class InstallUpdateTest : public ::testing::Test {
 protected:
  InstallUpdateTest() {
    installed_exe_ = apps() / "Velmora.app/Contents/MacOS/velmora";
    write(apps() / "Velmora.app/Contents/Info.plist", "<old/>");
    write(installed_exe_, script("echo velmora 1.4.0"), fs::perms(0755));
    write(codesign_, fake_codesign(dir_.path()), fs::perms(0755));
    // Replaces just the signature check; the other options keep their defaults, and a test may
    // still change them before run().
    options_.codesign = {.check = dovek_process::codesign::SignatureCheck::Codesign, .program = codesign_};
  }

  fs::path apps() const { return dir_.path() / "Applications"; }

  // Serves `release` with its manifest line and sums; `tweak` may change any file first.
  void publish(const Release& release, const std::function<void(std::string& latest, std::string& manifest,
                                                                std::string& sums, std::string& archive)>& tweak = {}) {
    // The sums and the manifest are computed from the untouched archive. A `tweak` that alters the
    // archive afterwards therefore yields a checksum mismatch, not a valid different release.
    std::string archive = release.archive();
    std::string latest = release.version + "\n";
    // The line for the other architecture comes first, so an updater that took the first darwin
    // line would ask for the wrong archive.
    std::string manifest = std::string("darwin x86_64 other.tar.gz\ndarwin arm64 ") + kArchiveName + "\n";
    std::string sums = dovek_formats::sha256_hex(archive) + "  " + kArchiveName + "\n";
    if (tweak) tweak(latest, manifest, sums, archive);
    const std::string base = "/releases/" + release.version;
    // The handlers capture copies, since they run after these locals are gone. Tests that publish
    // more than once rely on the newest handler for a path being the one that answers.
    server_.on("GET", "/releases/latest", [latest](const HttpRequest&) { return HttpResponse::text(200, latest); });
    server_.on("GET", base + "/manifest.txt",
               [manifest](const HttpRequest&) { return HttpResponse::text(200, manifest); });
    server_.on("GET", base + "/SHA256SUMS", [sums](const HttpRequest&) { return HttpResponse::text(200, sums); });
    server_.on("GET", base + "/" + kArchiveName,
               [archive](const HttpRequest&) { return HttpResponse::text(200, archive, "application/gzip"); });
  }

  // `exe` stands for the path the running program was started from and defaults to the installed
  // one. `events` collects progress in the order it is reported, and null ignores it.
  [[nodiscard]] std::expected<UpdateOutcome, UpdateError> run(std::vector<std::string>* events = nullptr,
                                                              std::optional<fs::path> exe = std::nullopt) {
    UpdateRequest req{.current_version = "1.4.0",
                      .executable = exe.value_or(installed_exe_),
                      .update_dir = dir_.path() / "state/update",
                      .release_base = server_.base_url() + "/releases"};
    return install_update(
        req,
        [&](const UpdateProgress& p) {
          if (!events) return;
          // Flattens each progress step into one string, so that a test can compare the whole
          // sequence at once.
          std::visit(
              [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                // if constexpr is needed because the steps have different members: a plain if
                // would have to compile e.os for steps without it. Whatever is not matched by the
                // branches must have a `target`.
                if constexpr (std::is_same_v<E, progress::Checking>) events->push_back("checking");
                else if constexpr (std::is_same_v<E, progress::Updating>)
                  events->push_back("updating " + e.current_version + " " + e.latest_version);
                else if constexpr (std::is_same_v<E, progress::Downloading>)
                  events->push_back("downloading " + e.os + "/" + e.arch);
                else if constexpr (std::is_same_v<E, progress::Verifying>) events->push_back("verifying");
                else events->push_back("installing " + e.target.string());
              },
              p);
        },
        options_);
  }

  // Staging happens beside the installed bundle, in hidden folders with this prefix. An empty
  // result after a run means that they were cleaned up.
  std::vector<std::string> staging_dirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(apps()))
      if (e.path().filename().string().starts_with(".Velmora.app-update-")) out.push_back(e.path().string());
    return out;
  }

  // In order of arrival and over the whole test, so several runs add up.
  std::vector<std::string> paths_requested() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.path);
    return out;
  }

  // Declared first because codesign_ is initialised from its path, and members are initialised in
  // order of declaration.
  dovek_testing::TempDir dir_;
  dovek_testing::HttpServer server_;
  fs::path installed_exe_;
  fs::path codesign_ = dir_.path() / "bin/codesign";
  InstallOptions options_;
};

// The whole successful path, checked from the order of the progress steps down to the arguments
// codesign received.
TEST_F(InstallUpdateTest, ANewerSignedReleaseReplacesTheBundle) {
  publish(Release{});
  std::vector<std::string> events;
  auto outcome = run(&events);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->kind, OutcomeKind::Installed);
  EXPECT_EQ(outcome->message, "installed 1.4.0 -> 1.5.0");
  EXPECT_EQ(outcome->latest_version, "1.5.0");
  EXPECT_EQ(events, (std::vector<std::string>{"checking", "updating 1.4.0 1.5.0", "downloading darwin/arm64",
                                              "verifying", "installing " + installed_exe_.string()}));
  EXPECT_EQ(dovek_testing::read_file(installed_exe_), script("echo velmora 1.5.0"));
  EXPECT_EQ(dovek_testing::read_file(apps() / "Velmora.app/Contents/Info.plist"), "<plist/>");
  EXPECT_EQ(fs::status(installed_exe_).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(apps() / "Velmora.app/Contents/Resources/Current"), "../Info.plist");
  EXPECT_TRUE(staging_dirs().empty());
  // codesign checked the staged bundle, before the swap, against the application's requirement.
  auto args = dovek_testing::read_file(dir_.path() / "codesign.args");
  // Goes to codesign as one argument. The "=" after -R marks what follows as the requirement's
  // text and not as the name of a file.
  const std::string requirement =
      "-R=identifier \"dev.velmora.Velmora\" and anchor apple generic and certificate leaf[subject.OU] = "
      "\"V3LM0RAPLK\"";
  ASSERT_TRUE(
      args.starts_with("--verify\n--deep\n--strict\n" + requirement + "\n" + apps().string() + "/.Velmora.app-update-"))
      << args;
  // The path before this ending is a staging folder, so the check ran on the new bundle and not on
  // the installed one.
  EXPECT_TRUE(args.ends_with("/Velmora.app\n")) << args;
  // One line for each argument: three flags, the requirement and the path. An argument split at a
  // space would raise the count.
  EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 5);
}

// The program is started through a link, as from a folder on the PATH. The link has to be followed
// to find the bundle, and has to remain a link afterwards instead of being replaced by a file.
TEST_F(InstallUpdateTest, ALinkIntoTheBundleUpdatesTheBundleItPointsTo) {
  publish(Release{});
  fs::create_directories(dir_.path() / "bin");
  fs::create_symlink(installed_exe_, dir_.path() / "bin/velmora");
  auto outcome = run(nullptr, dir_.path() / "bin/velmora");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->kind, OutcomeKind::Installed);
  EXPECT_EQ(dovek_testing::read_file(installed_exe_), script("echo velmora 1.5.0"));
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "bin/velmora"));
}

// An equal version and an older one are treated alike, so a feed that goes back to 1.3.9 does not
// cause a downgrade.
TEST_F(InstallUpdateTest, NotNewerIsUpToDateWithoutAskingForTheManifest) {
  for (const char* latest : {"1.4.0", "1.3.9"}) {
    Release r;
    r.version = latest;
    publish(r);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, OutcomeKind::UpToDate);
    EXPECT_EQ(outcome->message, "Velmora is up to date (1.4.0)");
    EXPECT_EQ(outcome->latest_version, latest);
  }
  // One request for each pass of the loop, and nothing beyond the version.
  EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/releases/latest", "/releases/latest"}));
}

TEST_F(InstallUpdateTest, EveryFailureLeavesTheInstalledBundleAlone) {
  const fs::path installed_bundle = apps() / "Velmora.app";
  // `tweak` changes what the server sends and `options` changes how the updater is set up; a row
  // that needs neither leaves them empty, and they are then not called.
  struct Case {
    const char* name;
    Release release;
    std::function<void(std::string&, std::string&, std::string&, std::string&)> tweak;
    std::function<void(InstallOptions&)> options;
    UpdateError::Kind kind;
    std::string message;
  };
  // The feed still announces 1.5.0, so only running the staged program reveals the difference.
  Release other_version;
  other_version.executable = script("echo velmora 1.4.9");
  Release sleeper;
  // With exec the sleep takes the shell's place, so ending the process at the timeout ends the
  // sleep too and leaves no child behind.
  sleeper.executable = script("exec /bin/sleep 30");
  Release chatty;  // a full pipe of diagnostics first, then the version
  // 3000 lines of 31 bytes make 93000 bytes, more than the usual 65536 of a pipe. If nobody took
  // in standard error, the script would block before printing its version and the row would report
  // a timeout instead of 1.4.8.
  chatty.executable = script(
      "i=0; while [ $i -lt 3000 ]; do echo 'diagnostic line of some length' >&2; i=$((i+1)); done\n"
      "echo velmora 1.4.8");
  Release failing;
  // The printed version is right, so it is the exit status alone that refuses it.
  failing.executable = script("echo velmora 1.5.0; exit 3");
  Release vanishing;  // removes the installed bundle while it is checked: the swap then fails
  vanishing.executable = script("/bin/rm -rf '" + installed_bundle.string() + "'\necho velmora 1.5.0");
  const std::string not_signed = "downloaded Velmora.app is not signed by Harlex with the expected identity";
  const Case cases[] = {
      {"signature refused",
       Release{},
       {},
       [this](InstallOptions&) { write(dir_.path() / "codesign.status", "1"); },
       UpdateError::Kind::Other,
       not_signed},
      {"no codesign program",
       Release{},
       {},
       [this](InstallOptions& o) { o.codesign.program = dir_.path() / "missing/codesign"; },
       UpdateError::Kind::Other,
       "No such file or directory (os error 2)"},
      {"this platform's own check",
       Release{},
       {},
       [](InstallOptions& o) { o = InstallOptions{}; },
       UpdateError::Kind::Other,
       dovek_process::codesign::kPlatformSignatureCheck == dovek_process::codesign::SignatureCheck::Codesign
           ? not_signed
           : "code signatures cannot be checked on this platform"},
      {"bad sum",
       Release{},
       [](std::string&, std::string&, std::string& sums, std::string&) {
         // 64 hex digits are a well-formed SHA-256 sum, so the row fails on the comparison and not
         // on reading the line.
         sums = std::string(64, 'a') + "  " + kArchiveName + "\n";
       },
       {},
       UpdateError::Kind::Other,
       std::string("checksum mismatch for archive ") + kArchiveName},
      {"archive changed after the sums",
       Release{},
       [](std::string&, std::string&, std::string&, std::string& archive) { archive += "x"; },
       {},
       UpdateError::Kind::Other,
       std::string("checksum mismatch for archive ") + kArchiveName},
      {"unsafe archive name",
       Release{},
       [](std::string&, std::string& manifest, std::string&, std::string&) { manifest = "darwin arm64 ../x.tar.gz\n"; },
       {},
       UpdateError::Kind::Other,
       "release manifest returned unsafe archive name: ../x.tar.gz"},
      {"no archive for this machine",
       Release{},
       [](std::string&, std::string& manifest, std::string&, std::string&) { manifest = "linux x86_64 a.tar.gz\n"; },
       {},
       UpdateError::Kind::Unsupported,
       "release manifest has no archive for darwin/arm64"},
      {"not a plain version",
       Release{},
       [](std::string& latest, std::string&, std::string&, std::string&) { latest = "v2.0.0"; },
       {},
       UpdateError::Kind::Other,
       "release version 'v2.0.0' is not plain semver"},
      {"another version inside",
       other_version,
       {},
       {},
       UpdateError::Kind::Other,
       "staged binary reports 'velmora 1.4.9', expected 'velmora 1.5.0'"},
      {"much said on standard error",
       chatty,
       {},
       {},
       UpdateError::Kind::Other,
       "staged binary reports 'velmora 1.4.8', expected 'velmora 1.5.0'"},
      {"staged binary hangs", sleeper, {}, {}, UpdateError::Kind::Other, "staged binary --version timed out after 2s"},
      {"staged binary fails", failing, {}, {}, UpdateError::Kind::Other, "staged binary failed --version"},
      {"oversized download",
       Release{},
       {},
       [](InstallOptions& o) { o.max_download = 100; },
       UpdateError::Kind::Other,
       "release archive is larger than 100 bytes"},
      {"swap fails", vanishing, {}, {}, UpdateError::Kind::Other, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.release, c.tweak);
    // One row may replace the options altogether, so they are put back after the run, and the
    // status file is removed, to keep rows independent of each other.
    InstallOptions saved = options_;
    if (c.options) c.options(options_);
    auto started = std::chrono::steady_clock::now();
    auto outcome = run();
    options_ = saved;
    fs::remove(dir_.path() / "codesign.status");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().message, c.message);
    // The script that sleeps for 30 seconds must be cut off by the 2 second limit, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(staging_dirs().empty());
    // Only the row that deletes the bundle itself reaches the else branch, which installs 1.4.0
    // again so that a following row would start from the same state.
    if (fs::exists(installed_bundle)) {
      EXPECT_EQ(dovek_testing::read_file(installed_exe_), script("echo velmora 1.4.0"));
      EXPECT_EQ(dovek_testing::read_file(installed_bundle / "Contents/Info.plist"), "<old/>");
    } else {
      write(installed_bundle / "Contents/Info.plist", "<old/>");
      write(installed_exe_, script("echo velmora 1.4.0"), fs::perms(0755));
    }
  }
}

TEST_F(InstallUpdateTest, MissingSumsFailBeforeTheArchiveIsAsked) {
  publish(Release{});
  // Registered after publish() so that it replaces the working answer for this path.
  server_.on("GET", "/releases/1.5.0/SHA256SUMS", [](const HttpRequest&) { return HttpResponse::text(404, "gone"); });
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, UpdateError::Kind::Other);
  EXPECT_NE(outcome.error().message.find("404"), std::string::npos) << outcome.error().message;
  // Shows the order of requests: the sums must be in hand before the larger archive is downloaded.
  for (const auto& p : paths_requested()) EXPECT_FALSE(p.ends_with(".tar.gz")) << p;
}

// Where the program lives is judged late: the archive is still requested, and then nothing is
// staged or replaced.
TEST_F(InstallUpdateTest, AProgramOutsideTheBundleIsUnsupportedAfterTheDownloadIsChecked) {
  publish(Release{});
  write(dir_.path() / "usr/local/bin/velmora", script("echo velmora 1.4.0"), fs::perms(0755));
  auto outcome = run(nullptr, dir_.path() / "usr/local/bin/velmora");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, UpdateError::Kind::Unsupported);
  EXPECT_EQ(outcome.error().message,
            "current executable is not inside Velmora.app: " + (dir_.path() / "usr/local/bin/velmora").string());
  EXPECT_TRUE(paths_requested().back().ends_with(kArchiveName));
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(InstallUpdateTest, AStreamedOversizedArchiveIsCutOff) {
  // No length announced: the body is counted as it arrives and refused part way.
  publish(Release{});
  // 64 chunks of 65536 bytes are 4 MiB against a limit of 1 MiB. Sixteen chunks reach the limit
  // exactly, and the seventeenth goes over it.
  std::vector<dovek_testing::HttpChunk> chunks(64, dovek_testing::HttpChunk{std::string(65536, 'x')});
  server_.on("GET", std::string("/releases/1.5.0/") + kArchiveName,
             [chunks](const HttpRequest&) { return HttpResponse::streamed(chunks, "application/gzip"); });
  options_.max_download = 1 << 20;
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "release archive is larger than 1048576 bytes");
}

// The result is UTF-8 whatever the server sent. The byte E9 is an accented e in both single-byte
// charsets, and a quoted charset name is understood. Without a charset, a byte that is not valid
// UTF-8 becomes the replacement character and does not fail the fetch.
TEST(FetchText, ReadsTheBodyInTheCharsetItsAnswerNames) {
  struct Case {
    std::string body;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"caf\xe9\n", "text/plain; charset=iso-8859-1", "caf\u00e9\n"},
      {"caf\xe9\n", "text/plain; charset=\"windows-1252\"", "caf\u00e9\n"},
      {"caf\xc3\xa9\n", "text/plain; charset=utf-8", "caf\u00e9\n"},
      {"bad \xff", "text/plain", "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    dovek_testing::HttpServer server;
    // Capturing by reference works because the server lives for one pass of the loop and the row
    // outlives it.
    server.on("GET", "/latest", [&](const HttpRequest&) { return HttpResponse::text(200, c.body, c.content_type); });
    auto text = fetch_text(dovek_http::Client(), server.base_url() + "/latest");
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text) << c.content_type;
  }
}

// The peer never finishes its body, so without a bound this call would not return. The limit is
// reached after 256 blocks of 4096 bytes.
TEST(FetchText, AFeedFileWithoutEndIsRefusedAtItsBound) {
  dovek_testing::EndlessBody peer(200, "text/plain", std::string(4096, '1'));
  auto text = fetch_text(dovek_http::Client(), peer.base_url() + "/latest");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "release feed file is larger than 1048576 bytes");
}

TEST(BundleHelpers, EnclosingBundleAndWriteErrors) {
  // Works from the path alone: nothing has to exist there. The last four parts must be
  // Velmora.app/Contents/MacOS/velmora, and the bundle is what remains without the last three.
  auto found = enclosing_bundle("/Applications/Velmora.app/Contents/MacOS/velmora");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "/Applications/Velmora.app");
  // The third path differs only in the capital letter of the program, so names are compared with
  // case even where the file system ignores it. The last is relative and names no bundle at all.
  for (const char* p : {"/usr/local/bin/velmora", "/Applications/Other.app/Contents/MacOS/velmora",
                        "/Applications/Velmora.app/Contents/MacOS/Velmora", "Contents/MacOS/velmora"}) {
    auto e = enclosing_bundle(p);
    ASSERT_FALSE(e) << p;
    EXPECT_EQ(e.error().kind, UpdateError::Kind::Unsupported);
    EXPECT_EQ(e.error().message, std::string("current executable is not inside Velmora.app: ") + p);
  }
  // A permission error gets a kind of its own and names the folder, which tells the user what to
  // change. Other errors keep the system's text.
  auto denied = map_write_error(dovek_fs::io::IoError::from_errno(EACCES), "/Applications");
  EXPECT_EQ(denied.kind, UpdateError::Kind::NoPermission);
  EXPECT_EQ(denied.message, "application bundle directory is not writable: /Applications");
  auto other = map_write_error(dovek_fs::io::IoError::from_errno(EINVAL), "/Applications");
  EXPECT_EQ(other.kind, UpdateError::Kind::Other);
  EXPECT_EQ(other.message, "Invalid argument (os error 22)");
}

// An exchange, not a move: the old bundle ends up where the new one was staged and still has to be
// removed.
TEST(BundleHelpers, SwapExchangesBothFolders) {
  dovek_testing::TempDir dir;
  write(dir.path() / "a/Velmora.app/x", "new");
  write(dir.path() / "Velmora.app/x", "old");
  ASSERT_TRUE(atomic_swap(dir.path() / "a/Velmora.app", dir.path() / "Velmora.app"));
  EXPECT_EQ(dovek_testing::read_file(dir.path() / "Velmora.app/x"), "new");
  EXPECT_EQ(dovek_testing::read_file(dir.path() / "a/Velmora.app/x"), "old");
  // Takes the staging folder that now holds the old bundle, and removes that folder as well as its
  // contents.
  remove_replaced_bundle(dir.path() / "a");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  // Both sides have to exist, so a missing new bundle is an error.
  EXPECT_FALSE(atomic_swap(dir.path() / "missing", dir.path() / "Velmora.app"));
}

}  // namespace
}  // namespace dovek_updater::macos
