/*
 * Calls run_update in a temporary state folder and compares the outcome it returns with what it
 * leaves on disk. Most runs pass an install lambda that gives a chosen result and notes what it
 * was called with; the others use the platform's own install. The fixture points each test at
 * version.json, which should hold the last recorded outcome, and at update.lock, which should
 * exist only while a run holds it.
 */
#include <fstream>
#include <string>

#include "config/paths.h"
#include "dovek-cli/base/update_run.h"
#include "log/log.h"
#include "testing/temp_home.h"

namespace velmora::updater {
namespace {

namespace fs = std::filesystem;

class UpdateRunTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  fs::path update_dir() const { return state_root() / "update"; }
  // The raw text and not read_state's view of it, so the tests also pin the spelling of keys,
  // nulls and line breaks.
  std::string state() const { return dovek_testing::read_file(update_dir() / "version.json"); }
};

TEST_F(UpdateRunTest, UpdateErrorsBecomeOutcomesAndAreRecorded) {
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
        paths(), [&](const std::string& s) { steps.push_back(s); },
        [&](const UpdateRequest& r, const Progress& p) {
          seen = r;
          p("Checking for updates...");
          // Checked from inside the install, the one moment when the test can see the lock being
          // held.
          EXPECT_TRUE(fs::exists(update_dir() / "update.lock"));
          return c.install;
        });
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(steps, std::vector<std::string>{"Checking for updates..."});
    EXPECT_EQ(seen.current_version, "0.1.116");
    EXPECT_EQ(seen.update_dir, update_dir());
    EXPECT_TRUE(seen.feed_url.ends_with("releases/cli"));
    // Each case overwrites the record of the one before, so the text searched for comes from this
    // run.
    EXPECT_NE(state().find(c.recorded), std::string::npos) << state();
    // The next case depends on this too: a lock left behind would be fresh and make that run busy.
    EXPECT_FALSE(fs::exists(update_dir() / "update.lock"));
  }
  EXPECT_NE(state().find("{\n  \"schema_version\": 1,\n"), std::string::npos);
}

TEST_F(UpdateRunTest, ThisPlatformReportsUnsupported) {
  // No install is passed, so the default platform_install runs.
  auto o = run_update(paths(), [](const std::string&) {});
  EXPECT_EQ(o.kind, OutcomeKind::Unsupported);
  EXPECT_EQ(o.current_version, "0.1.116");
  EXPECT_FALSE(o.latest_version.has_value());
  EXPECT_EQ(o.message.find("| sh"), std::string::npos);
  EXPECT_NE(state().find("\"latest_version\": null,\n  \"last_status\": \"unsupported\",\n"), std::string::npos)
      << state();
}

TEST_F(UpdateRunTest, HeldLockGivesBusyAndWritesNothing) {
  fs::create_directories(update_dir());
  // The body claims a very old acquired_at, yet the lock counts as fresh because its age is taken
  // from the file's modification time, which is now.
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
  EXPECT_FALSE(fs::exists(update_dir() / "version.json"));
  // The lock belongs to someone else, so a busy run must not remove it on its way out.
  EXPECT_TRUE(fs::exists(update_dir() / "update.lock"));
  // A lock left behind long ago is taken over.
  fs::last_write_time(update_dir() / "update.lock", fs::file_time_type::clock::now() - std::chrono::hours(3));
  // Three hours is past the two-hour limit, so the old file is removed, the lock is taken anew,
  // and this run's own release deletes it.
  EXPECT_EQ(run_update(paths(), {}).kind, OutcomeKind::Unsupported);
  EXPECT_FALSE(fs::exists(update_dir() / "update.lock"));
}

TEST_F(UpdateRunTest, LockFolderThatCannotBeMade) {
  // A regular file at the folder's path makes create_directories fail, so the run ends before any
  // install. The temporary stream is closed at the end of the statement, before run_update starts.
  std::ofstream(update_dir()) << "a file where the folder goes";
  auto o = run_update(paths(), {});
  EXPECT_EQ(o.kind, OutcomeKind::Failed);
  EXPECT_TRUE(o.message.starts_with("could not acquire update lock: ")) << o.message;
}

}  // namespace
}  // namespace velmora::updater
