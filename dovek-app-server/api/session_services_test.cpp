/*
 * Checks the skill folder walk on a real folder tree, and when a session gets a memory runtime of
 * its own. SetUp() builds repo/a/b with `.git` in repo, and dirs() runs the walk with a set of
 * paths standing in for the trust check. The memory test needs no folders on disk and works with
 * paths that do not exist.
 */
#include "dovek-app-server/api/session_services.h"

#include <gtest/gtest.h>

#include <set>

#include "dovek-app-server/memory/server_memory.h"
#include "memory/runtime.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace services = dovek_app_server::api::session_services;
using Path = std::filesystem::path;

class SkillPathsTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Made canonical because the walk resolves its folder first. Trust and results are compared
    // path by path, so a temporary folder reached through a symlink would otherwise never match.
    repo = std::filesystem::canonical(state_root().parent_path()) / "repo";
    std::filesystem::create_directories(repo / "a" / "b");
    // An empty folder is enough, since only the presence of `.git` is looked at.
    std::filesystem::create_directories(repo / ".git");
    server.root = state_root();
  }
  std::vector<Path> dirs(services::HostKind kind, const Path& folder, std::set<Path> trusted) const {
    return services::skill_paths(kind, server, folder, [&](const Path& p) { return trusted.contains(p); }).project_dirs;
  }
  static Path skills(const Path& p) { return p / ".agents/skills"; }

  Path repo;
  dovek_runtime::skills::SkillPaths server;
};

TEST_F(SkillPathsTest, OneFolderPerTrustedLevelUpToTheRepositoryRoot) {
  const Path b = repo / "a" / "b";
  const Path a = repo / "a";
  // The folder above the repository is trusted too, yet it is not listed: the walk ends at the
  // repository root.
  EXPECT_EQ(dirs(0, b, {b, a, repo, repo.parent_path()}), (std::vector<Path>{skills(b), skills(a), skills(repo)}));
  EXPECT_EQ(dirs(0, b, {b, repo}), (std::vector<Path>{skills(b)}));  // an untrusted level cuts the list
  EXPECT_EQ(dirs(0, b, {}), std::vector<Path>{});
  EXPECT_EQ(dirs(1, b, {}), (std::vector<Path>{skills(b)}));  // only the requested folder
  // a is missing from the trusted set below and qualifies only through this list; repo is in
  // neither, so the walk ends there.
  server.project_dirs = {skills(a)};
  EXPECT_EQ(dirs(2, b, {b}), (std::vector<Path>{skills(b), skills(a)}));  // listed already: counts
  EXPECT_EQ(dirs(0, repo / "gone", {repo}), std::vector<Path>{});
}

TEST_F(SkillPathsTest, OutsideAnyRepositoryOnlyTheFolderItself) {
  const Path loose = std::filesystem::canonical(state_root().parent_path()) / "loose" / "inner";
  std::filesystem::create_directories(loose);
  // The trusted parent is left out because, without a repository, the folder itself is the end of
  // the walk. This needs the temporary folder to have no `.git` above it.
  EXPECT_EQ(dirs(0, loose, {loose, loose.parent_path()}), (std::vector<Path>{skills(loose)}));
}

TEST(SessionMemoryFor, NoneWithoutServerMemoryOrWithAnOwnAgentContext) {
  const std::filesystem::path cwd = "/nonexistent/work";
  EXPECT_EQ(services::memory_for_session(nullptr, false, cwd), nullptr);
  auto worker = std::shared_ptr<const dovek_app_server::memory::Worker>();
  const auto paths = dovek_config::paths::Paths::from_root("/nonexistent").value();
  // Only `use` is on, which is enough for a session runtime, and the checks at the end expect the
  // same three switches in it.
  const dovek_app_server::memory::Policy policy{.use = 1, .generate = 0, .allowed = 0};
  auto server = dovek_app_server::memory::ServerMemory::shared(
      policy, paths, dovek_app_server::memory::runtime_for(policy, paths, std::nullopt), worker);
  EXPECT_EQ(services::memory_for_session(server, /*own_agent_context=*/true, cwd), nullptr);
  // A runtime of the session's own folder, made with the server's policy.
  auto session = services::memory_for_session(server, /*own_agent_context=*/false, cwd);
  ASSERT_NE(session, nullptr);
  EXPECT_NE(session->runtime(), server->runtime());
  EXPECT_EQ(session->runtime()->workspace(), cwd);
  EXPECT_TRUE(session->runtime()->use_memories());
  EXPECT_FALSE(session->runtime()->generate_memories());
  EXPECT_FALSE(session->runtime()->explicit_writes());
}

}  // namespace

}  // namespace dovek_app_server::api
