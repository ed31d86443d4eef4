/*
 * Runs `ProjectContext` against real folders and a real catalog file in a temporary directory.
 * Each test writes a catalog through the fixture, resolves from a chosen working folder and checks
 * the winner, the rendered text or the error sentence. `resolve_on` is not exercised here.
 */
#include "dovek-app-server/projects/context.h"

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-app-server/projects/catalog.h"
#include "fs/atomic.h"
#include "testing/temp_home.h"

namespace dovek_app_server::projects::context {
namespace {

namespace fs = std::filesystem;

// Builds the folder tree that the tests share: two folders under w, one outside it, and state for
// the catalog and configuration.
class ProjectContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `resolve` refuses a stored folder that differs from its resolved path. Were the temporary
    // directory reached through a symlink, paths built from the raw name would all fail as
    // changed.
    top = fs::canonical(dir.path());
    for (const char* d : {"w/app/src", "w/docs", "away", "state"}) fs::create_directories(top / d);
  }
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(top / "state"); }
  // Only w is a workspace root, so away exists on disk but is not admitted.
  workspace::Workspace ws() const {
    return workspace::Workspace(
        workspace::Workspace::Machine{.roots = {top / "w"}, .trust = std::nullopt, .scratch = {}, .env = {}});
  }
  // Writes to the path that `resolve` reads for "acct", replacing any earlier catalog. The
  // temporary stream closes at the end of its statement, so the text is on disk before a test
  // resolves.
  void store(std::vector<store::StoredProject> projects) const {
    const auto file = store::catalog_path(top / "state", "acct");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << store::serialize_projects_document({.version = 1, .projects = std::move(projects)});
  }
  store::StoredProject project(std::string id, std::string name, std::vector<std::string> roots) const {
    return {.id = std::move(id), .name = std::move(name), .roots = std::move(roots), .created_at = 0, .updated_at = 0};
  }
  [[nodiscard]] std::expected<std::optional<Snapshot>, ProjectError> at(const fs::path& cwd) const {
    return ProjectContext(paths(), ws(), cwd, std::nullopt).resolve("acct");
  }
  std::string p(const char* rel) const { return (top / rel).string(); }

  dovek_testing::TempDir dir;
  fs::path top;
};

TEST_F(ProjectContextTest, TheDeepestFolderWinsAndTheLaterOnATie) {
  // From w/app/src all three projects match: B and C are deeper than A, and C wins as the later of
  // the two. From w/docs only A's root matches, and from away none does.
  store({project("A", "A", {p("w")}), project("B", "B", {p("w/app")}), project("C", "C", {p("w/app")})});
  struct Case {
    const char* cwd;
    std::optional<std::string> id;
  } cases[] = {{"w/app/src", "C"}, {"w/docs", "A"}, {"away", std::nullopt}};
  for (const auto& c : cases) {
    auto got = at(top / c.cwd);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->has_value() ? std::optional((*got)->id) : std::nullopt, c.id) << c.cwd;
  }
}

TEST_F(ProjectContextTest, FoldersOutsideTheWorkspaceListedButNotSearched) {
  // The name needs both escapings: JSON puts backslashes before its quotes, then the markup pass
  // rewrites the angle brackets and the ampersand and leaves the quotes alone.
  store({project("id-1", "a <b> & \"c\"", {p("w/docs"), p("away")})});
  auto got = at(top / "w" / "docs");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->instruction_roots, (std::vector<std::string>{p("w/docs")}));
  EXPECT_EQ((*got)->render(),
            "<project_context>\nThese are the current project's folders. The working directory remains the cwd above. "
            "Folder membership grants no additional permissions. Automatically discovered instructions are limited "
            "to instruction_roots.\n{\"folders\":[\"" +
                p("w/docs") + "\",\"" + p("away") + "\"],\"id\":\"id-1\",\"instruction_roots\":[\"" + p("w/docs") +
                "\"],\"name\":\"a &lt;b&gt; &amp; \\\"c\\\"\"}\n</project_context>");

  // The four calls pair a base text or none with a snapshot or none. The blank line between the
  // parts appears only when both are there.
  const ProjectContext with_base(paths(), ws(), top / "w" / "docs", "X");
  EXPECT_EQ(with_base.extra_context(*got), "X\n\n" + (*got)->render());
  EXPECT_EQ(with_base.extra_context(std::nullopt), "X");
  const ProjectContext without(paths(), ws(), top / "w" / "docs", std::nullopt);
  EXPECT_EQ(without.extra_context(*got), (*got)->render());
  EXPECT_EQ(without.extra_context(std::nullopt), std::nullopt);
}

TEST_F(ProjectContextTest, AVanishedOrReplacedFolderFailsTheResolution) {
  fs::create_directories(top / "w" / "moved");
  store({project("id", "P", {p("w/docs")})});
  fs::remove(top / "w" / "docs");
  // The link leads to a real directory inside the workspace, so the refusal comes from the path
  // comparison and not from a missing folder or lack of admission. The working folder is matched
  // by its components as given, so the project is still chosen.
  fs::create_directory_symlink(top / "w" / "moved", top / "w" / "docs");
  auto changed = at(top / "w" / "docs");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(),
            "Project folder changed: " + p("w/docs") + ". Edit the project to select it again.");
  // Removes the link and not its target, which leaves nothing at the stored path: the unavailable
  // case instead of the changed one.
  fs::remove(top / "w" / "docs");
  store({project("id", "P", {p("w/docs")})});
  auto gone = at(top / "w" / "docs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(),
            "Project folder is unavailable: " + p("w/docs") + ". Edit the project to repair or remove it.");
}

}  // namespace
}  // namespace dovek_app_server::projects::context
