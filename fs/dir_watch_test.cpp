/*
 * Makes changes in a watched directory and then reads the events. No waiting is needed, as the
 * kernel queues them during the calls that cause them.
 */
#include "fs/dir_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "testing/temp_home.h"

namespace dovek_fs::dir_watch {
namespace {

namespace fs = std::filesystem;

bool has(const DirEvents& e, const std::string& name) {
  return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
}

TEST(DirWatch, ReportsEntriesOfTheDirectoryOnlyAndItsEnd) {
  dovek_testing::TempDir dir;
  const fs::path d = dir.path() / "box";
  fs::create_directories(d / "sub");
  auto fd = watch_directory(d);
  ASSERT_TRUE(fd) << fd.error().message();

  // Nothing has happened since the watch began, so this must return at once with an empty result
  // and not an error.
  auto quiet = read_events(fd->get());
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_TRUE(quiet->names.empty());
  EXPECT_FALSE(quiet->ended);

  std::ofstream(d / "a.json") << "{}";
  std::ofstream(d / "sub" / "deeper.json") << "{}";  // not watched: not recursive
  // A rename within the directory reports both names, the old one as moved from and the new one as
  // moved to.
  fs::rename(d / "a.json", d / "b.json");
  auto seen = read_events(fd->get());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_TRUE(has(*seen, "a.json"));
  EXPECT_TRUE(has(*seen, "b.json"));
  EXPECT_FALSE(has(*seen, "deeper.json"));
  EXPECT_TRUE(has(*seen, "sub") || !has(*seen, "deeper.json"));
  EXPECT_FALSE(seen->ended);

  // Removing the directory itself is what ends the watch; the removal of its entries alone would
  // not.
  fs::remove_all(d);
  auto gone = read_events(fd->get());
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->ended);
}

TEST(DirWatch, RefusesWhatIsNotADirectory) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The file exists, so the refusal is about its type; the missing path below fails with NotFound
  // instead.
  EXPECT_FALSE(watch_directory(dir.path() / "file"));
  EXPECT_EQ(watch_directory(dir.path() / "missing").error().kind(), io::ErrorKind::NotFound);
}

}  // namespace
}  // namespace dovek_fs::dir_watch
