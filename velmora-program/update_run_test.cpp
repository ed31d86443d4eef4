/*
 * Drives run_update through its ways of ending, each test in its own temporary home. Most tests
 * pass a stub install to look at the lock, the outcome and version.json; one runs platform_install
 * against a local HTTP server that plays the release feed. The version 0.1.116 expected throughout
 * is the program's kVersion, so a version change has to be carried through these tests, and the
 * served release must stay newer than it.
 */
#include <fstream>
#include <string>

#include "config/paths.h"
#include "formats/digest.h"
#include "log/log.h"
#include "testing/http_server.h"
#include "testing/tar.h"
#include "testing/temp_home.h"
#include "velmora-program/update_run.h"

namespace velmora_program::update_run {
namespace {

namespace fs = std::filesystem;

// An install that ends at once, for tests about the lock around it.
[[nodiscard]] std::expected<UpdateOutcome, UpdateError> unsupported(const UpdateRequest&, const Progress&) {
  return std::unexpected(UpdateError::unsupported("not here"));
}

class UpdateRunTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  // Spelled out here rather than taken from Paths, so the tests also pin where the update folder
  // lies.
  fs::path update_dir() const { return state_root() / "update"; }
  std::string state() const { return dovek_testing::read_file(update_dir() / "version.json"); }
};

TEST_F(UpdateRunTest, UpdateErrorsBecomeOutcomesAndAreRecorded) {
  // Each case gives what the install returns, then the outcome and the piece of version.json that
  // must follow from it.
  struct Case {
    std::expected<UpdateOutcome, UpdateError> install;
    OutcomeKind kind;
    std::string message;
    const char* recorded;
  };
  const Case cases[] = {
      {std::unexpected(UpdateError{UpdateError::Kind::NoPermission, "cannot write /opt/velmora"}),
       OutcomeKind::NoPermission, "cannot write /opt/velmora", "\"last_status\": \"no_permission\""},
      {std::unexpected(UpdateError{UpdateError::Kind::Other, "feed unreachable"}), OutcomeKind::Failed,
       "feed unreachable", "\"last_status\": \"failed\""},
      {UpdateOutcome{"0.1.116", "Velmora is up to date (0.1.116)", "0.1.116", OutcomeKind::UpToDate},
       OutcomeKind::UpToDate, "Velmora is up to date (0.1.116)", "\"latest_version\": \"0.1.116\""},
  };
  for (const auto& c : cases) {
    UpdateRequest seen;
    std::vector<std::string> steps;
    auto o = run_update(
        paths(), [&](const dovek_updater::UpdateProgress& e) { steps.push_back(progress_text(e)); },
        [&](const UpdateRequest& r, const Progress& p) {
          seen = r;
          p(dovek_updater::progress::Checking{});
          // Checked inside the install, the only moment at which the lock must exist; the check
          // after run_update shows that it is gone again.
          EXPECT_TRUE(fs::exists(update_dir() / "update.lock"));
          return c.install;
        });
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
    // The stub reports a single step, so exactly one line must come through the progress callback.
    EXPECT_EQ(steps, std::vector<std::string>{"Checking for updates..."});
    EXPECT_EQ(seen.current_version, "0.1.116");
    EXPECT_EQ(seen.update_dir, update_dir());
    EXPECT_TRUE(seen.feed_url.ends_with("releases/cli"));
    // Every pass overwrites the same version.json, so it has to be read before the next case runs.
    EXPECT_NE(state().find(c.recorded), std::string::npos) << state();
    EXPECT_FALSE(fs::exists(update_dir() / "update.lock"));
  }
  // Pins the layout of the file: schema_version comes first, with an indent of two spaces. It
  // looks at what the last case left.
  EXPECT_NE(state().find("{\n  \"schema_version\": 1,\n"), std::string::npos);
}

// The test program is no Velmora.app: the release is fetched and checked, then refused.
TEST_F(UpdateRunTest, AProgramOutsideTheBundleChecksTheReleaseThenReportsUnsupported) {
  dovek_testing::HttpServer feed;
  auto tar = [](std::string path, std::string content, unsigned mode) {
    dovek_testing::TarEntry e(std::move(path), std::move(content));
    e.mode = mode;
    return e;
  };
  const std::string archive = dovek_testing::tar_gz({tar("Velmora.app/Contents/Info.plist", "<plist/>", 0644),
                                                     tar("Velmora.app/Contents/MacOS/velmora", "#!/bin/sh\n", 0755)});
  // The body is captured by value because the server calls the handler later, after serve has
  // returned and its parameter is gone.
  auto serve = [&](const std::string& path, std::string body) {
    feed.on("GET", path,
            [body](const dovek_testing::HttpRequest&) { return dovek_testing::HttpResponse::text(200, body); });
  };
  serve("/cli/latest", "0.1.117\n");
  serve("/cli/0.1.117/manifest.txt", "darwin arm64 velmora.tar.gz\n");
  // The digest is computed from the very archive being served, so verification passes and the run
  // gets as far as the install step. Digest and file name are separated by two spaces, as
  // sha256sum prints them.
  serve("/cli/0.1.117/SHA256SUMS", dovek_formats::sha256_hex(archive) + "  velmora.tar.gz\n");
  serve("/cli/0.1.117/velmora.tar.gz", archive);
  std::vector<std::string> steps;
  auto o = run_update(
      paths(), [&](const dovek_updater::UpdateProgress& e) { steps.push_back(progress_text(e)); },
      [&](const UpdateRequest& r, const Progress& p) {
        // Only the feed address is replaced. The executable stays the running test program, and
        // that is what brings about the refusal.
        UpdateRequest local = r;
        local.feed_url = feed.base_url() + "/cli";
        return platform_install(local, p);
      });
  EXPECT_EQ(o.kind, OutcomeKind::Unsupported);
  EXPECT_TRUE(o.message.starts_with("current executable is not inside Velmora.app: ")) << o.message;
  EXPECT_EQ(o.current_version, "0.1.116");
  // The feed offered 0.1.117, yet an outcome made from an UpdateError carries no latest version;
  // the null in version.json below matches this.
  EXPECT_FALSE(o.latest_version.has_value());
  // An ASSERT, because the lines below index into steps and would read past the end of a shorter
  // list.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], "Checking for updates...");
  EXPECT_EQ(steps[1], "Updating Velmora from 0.1.116 to 0.1.117");
  EXPECT_EQ(steps[2], "Downloading release for darwin/arm64...");
  EXPECT_EQ(steps[3], "Verifying download...");
  EXPECT_TRUE(steps[4].starts_with("Installing to /")) << steps[4];
  // The archive is the last thing requested, which shows that the refusal comes after the download
  // and not before it.
  EXPECT_EQ(feed.requests().back().path, "/cli/0.1.117/velmora.tar.gz");
  EXPECT_NE(state().find("\"latest_version\": null,\n  \"last_status\": \"unsupported\",\n"), std::string::npos)
      << state();
}

TEST_F(UpdateRunTest, HeldLockGivesBusyAndWritesNothing) {
  fs::create_directories(update_dir());
  // A freshly written lock counts as held even though its acquired_at is 1. Only the modification
  // time is changed further down, and that alone makes the lock stale: three hours is past the two
  // hours for which a left lock blocks other runs.
  std::ofstream(update_dir() / "update.lock") << R"({"pid":1,"acquired_at":1})";
  bool ran = false;
  auto o =
      run_update(paths(), {}, [&](const UpdateRequest&, const Progress&) -> std::expected<UpdateOutcome, UpdateError> {
        ran = true;
        return std::unexpected(UpdateError{});
      });
  EXPECT_EQ(o.kind, OutcomeKind::Busy);
  EXPECT_EQ(o.message, "another update is already running");
  EXPECT_FALSE(ran);
  // Busy returns before the state is written, and the lock of the other run must be left in place.
  EXPECT_FALSE(fs::exists(update_dir() / "version.json"));
  EXPECT_TRUE(fs::exists(update_dir() / "update.lock"));
  // A lock left behind long ago is taken over.
  fs::last_write_time(update_dir() / "update.lock", fs::file_time_type::clock::now() - std::chrono::hours(3));
  // The stub's own outcome proves that the install ran this time, and the old lock file is removed
  // at the end.
  EXPECT_EQ(run_update(paths(), {}, unsupported).kind, OutcomeKind::Unsupported);
  EXPECT_FALSE(fs::exists(update_dir() / "update.lock"));
}

TEST_F(UpdateRunTest, LockFolderThatCannotBeMade) {
  // A regular file at the folder's path makes creating the lock fail with an error, which must
  // give Failed and not Busy. The stub would have given Unsupported, so Failed also shows that the
  // install was not reached.
  std::ofstream(update_dir()) << "a file where the folder goes";
  auto o = run_update(paths(), {}, unsupported);
  EXPECT_EQ(o.kind, OutcomeKind::Failed);
  EXPECT_TRUE(o.message.starts_with("could not acquire update lock: ")) << o.message;
}

}  // namespace
}  // namespace velmora_program::update_run
