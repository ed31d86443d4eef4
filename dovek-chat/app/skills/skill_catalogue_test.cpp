/*
 * Checks the catalogue against real files in a temporary home. One test covers which entries are
 * listed and in what order; the other covers which project skills a draft can mention, depending
 * on the workspace and on the trust given to its repository.
 */
#include "dovek-chat/app/skills/skill_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "config/config.h"
#include "config/trust.h"
#include "fs/entry.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::skills::skill_catalogue {
namespace {

namespace fs = std::filesystem;

class SkillCatalogueTest : public dovek_testing::TempHomeTest {
 protected:
  SkillCatalogueTest() { fs::create_directories(state_root()); }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
};

TEST_F(SkillCatalogueTest, CatalogLeavesOutReservedCommandsAndEndsWithVisualize) {
  fs::create_directories(state_root() / "commands");
  for (const char* name : {"fork", "q", "deploy"})
    std::ofstream(state_root() / "commands" / (std::string(name) + ".md")) << "---\ndescription: d\n---\nbody\n";
  // Of the three files, "fork" and "q" are reserved names, so "deploy" and the built-in
  // "visualize" make up the two entries.
  auto entries = prompt_catalog({state_root(), {}}, dovek_config::Config{});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "deploy");
  EXPECT_TRUE(entries[0].custom_command);
  EXPECT_EQ(entries.back().name, "visualize");
  EXPECT_FALSE(entries.back().custom_command);
  EXPECT_FALSE(entries.back().description.empty());
}

TEST_F(SkillCatalogueTest, SkillMentionsSeeTheWorkspacesProjectSkills) {
  // The home is resolved first because the repository's path string becomes the trust key below; a
  // temporary folder reached through a symlink could otherwise be spelled in two ways.
  const auto repo = *dovek_fs::file::real_path(home()) / "repo";
  // An empty .git folder is enough to mark the repository's root here.
  fs::create_directories(repo / ".git");
  auto skill = [](const fs::path& folder, const std::string& name) {
    fs::create_directories(folder / ".agents" / "skills" / name);
    std::ofstream(folder / ".agents" / "skills" / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << name << " things\n---\nDo " << name << ".\n";
  };
  skill(repo, "top");
  skill(repo / "sub", "inner");
  struct Case {
    const char* name;
    fs::path workspace;
    bool repo_trusted;
    std::vector<std::string> found;
  };
  // Each case gives a workspace, whether the repository is trusted, and the skills expected from a
  // text that always names both. The last one expects nothing although the repository is trusted:
  // a missing folder does not get its parent's skills.
  const Case cases[] = {
      {"a subfolder of a trusted repository", repo / "sub", true, {"top", "inner"}},
      {"an untrusted repository: only the folder's own", repo / "sub", false, {"inner"}},
      {"the repository's root", repo, false, {"top"}},
      {"a folder that does not exist", repo / "gone", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_config::Config config;
    if (c.repo_trusted) config.projects[repo.string()] = {.trust_level = dovek_config::trust::TrustLevel::Trusted};
    const SkillCatalogue catalogue(paths(), std::make_shared<const dovek_config::Config>(std::move(config)));
    auto mentions = catalogue.resolve_mentions("use /top and /inner", c.workspace);
    std::vector<std::string> names;
    for (const auto& m : mentions.mentioned) names.push_back(m.name);
    // Both lists are sorted because the order of the mentions is not under test.
    std::ranges::sort(names);
    auto want = c.found;
    std::ranges::sort(want);
    EXPECT_EQ(names, want);
  }
}

}  // namespace
}  // namespace dovek_chat::app::skills::skill_catalogue
