/*
 * Checks on a real directory tree that one folder's skills replace all earlier entries.
 */
#include "dovek-cli/native_boundary.h"

#include <gtest/gtest.h>

#include "dovek-runtime/skills.h"
#include "testing/temp_home.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

TEST(NativeBoundarySkills, OnlyTheFoldersOwnSkillDirectory) {
  dovek_testing::TempDir dir;
  // Made canonical because the function resolves links, and the temporary directory may itself lie
  // behind one.
  fs::path repo = fs::canonical(dir.path()) / "repo";
  fs::path project = repo / "packages" / "app";
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / ".agents" / "skills" / "root-skill");
  fs::create_directories(project / ".agents" / "skills" / "app-skill");

  // Starts with the repository root's folder and an unrelated one, both of which must disappear.
  dovek_runtime::skills::SkillPaths paths{dir.path() / "state", {repo / ".agents" / "skills", "/elsewhere"}};
  use_project_skill_dir(paths, project);
  EXPECT_EQ(paths.project_dirs, std::vector<fs::path>{project / ".agents" / "skills"});

  use_project_skill_dir(paths, repo / "missing");
  EXPECT_TRUE(paths.project_dirs.empty()) << "a folder that cannot be resolved gives no entry";
}

}  // namespace
}  // namespace velmora::cli
