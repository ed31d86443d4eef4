/*
 * Checks that saving the grouping changes the configuration on disk without losing other settings,
 * and that each kind of failure comes back as a readable notice. Both tests work on a state folder
 * inside a temporary directory of their own.
 */
#include "dovek-chat/app/stage/grouping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/config.h"
#include "config/paths.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::stage {
namespace {

using Group = dovek_config::agents_stage_manager::AgentsStageManagerGroup;

TEST(StageGrouping, SavedUnderTheLockWithTheRestOfTheSettings) {
  dovek_testing::TempDir dir;
  const auto root = dir.path() / "state";
  std::filesystem::create_directories(root);
  // An unrelated setting is written first, so the test can show that it survives the update.
  std::ofstream(root / "config.toml") << "default_model = \"m1\"\n";
  auto paths = dovek_config::paths::Paths::from_root(root);
  ASSERT_TRUE(paths);

  EXPECT_EQ(save_grouping(*paths, Group::Model), std::nullopt);
  const auto text = dovek_testing::read_file(root / "config.toml");
  EXPECT_NE(text.find("agents_stage_manager_group = \"model\""), std::string::npos) << text;
  // Loading the file again proves that the written text also parses back to the same group.
  auto loaded = dovek_config::Config::load(*paths);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->agents_stage_manager_group, Group::Model);
  EXPECT_EQ(loaded->default_model, "m1");

  struct stat st {};
  ASSERT_EQ(::stat((root / "config.lock").c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 means that the owner alone may read and write
  // the lock file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StageGrouping, FailuresAreTheNotice) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const Case cases[] = {
      // The state root cannot be made: a file stands where it should be.
      {"state root", [](const std::filesystem::path& root) { std::ofstream(root) << "x"; }},
      {"broken config.toml",
       [](const std::filesystem::path& root) {
         std::filesystem::create_directories(root);
         std::ofstream(root / "config.toml") << "default_model = [\n";
       }},
  };
  for (const auto& c : cases) {
    dovek_testing::TempDir dir;
    const auto root = dir.path() / "state";
    c.prepare(root);
    auto paths = dovek_config::paths::Paths::from_root(root);
    // Building the paths succeeds in both cases, so the failure under test comes from the save
    // itself.
    ASSERT_TRUE(paths) << c.name;
    auto notice = save_grouping(*paths, Group::Status);
    ASSERT_TRUE(notice) << c.name;
    EXPECT_TRUE(notice->starts_with("Could not save grouping: ")) << c.name << ": " << *notice;
    // The prefix check would also pass for a bare prefix; the length shows that a reason follows
    // it.
    EXPECT_GT(notice->size(), std::string_view("Could not save grouping: ").size()) << c.name;
  }
}

}  // namespace
}  // namespace dovek_chat::app::stage
