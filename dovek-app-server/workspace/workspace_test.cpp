/*
 * Tests path checks, admission and working folders against real directories. `WorkspaceTest`
 * builds a small tree under a temporary directory, and its `machine` helper makes a workspace with
 * one root, an optional scratch base and no trust configuration. The tests with fixed workspaces
 * show how admitting a worktree changes later answers from the same object. The last test writes
 * its own configuration file and checks that trust decisions reach both `root_list` and `admits`.
 */
#include "dovek-app-server/workspace/workspace.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_app_server::workspace {
namespace {

namespace fs = std::filesystem;

std::string outcome(const std::expected<fs::path, WorkspaceError>& r) { return r ? "ok" : r.error().to_string(); }

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Admission compares canonical paths, so the expected paths must be free of links in the
    // temporary directory's own location.
    top = fs::canonical(dir.path());
    // codex shares its first four letters with the root code, which catches a check that compares
    // text rather than components.
    for (const char* d : {"code/p", "codex", "s/x", "r/sub", "w/sub"}) fs::create_directories(top / d);
    std::ofstream(top / "code" / "f.txt") << "x";
  }
  Workspace machine(bool scratch) const {
    return Workspace(Workspace::Machine{.roots = {top / "code"},
                                        .trust = std::nullopt,
                                        .scratch = scratch ? std::optional<fs::path>(top / "s") : std::nullopt,
                                        .env = {}});
  }

  dovek_testing::TempDir dir;
  fs::path top;
};

TEST_F(WorkspaceTest, PathTextChecksComeFirstAndInOrder) {
  std::string at_limit;
  while (at_limit.size() < 4096) at_limit += "/" + std::string(200, 'a');
  // Each round adds 201 bytes, so the loop ends after 21 rounds at 4,221 and the text is cut to
  // 4,096. Names of 200 bytes stay under the usual 255-byte limit, so the lookup fails because the
  // path is missing.
  at_limit.resize(4096);
  // Some texts break two rules to pin the order: "rel\0x" is also relative, yet the NUL is
  // reported. Its explicit length of 5 keeps the bytes from the NUL onwards, which a plain C
  // string would lose.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "path is required"},
      {at_limit + "a", "path is too long"},
      {std::string("rel\0x", 5), "path contains a NUL byte"},
      {"relative/dir", "path must be absolute"},
      {at_limit, "That path does not exist"},  // 4,096 bytes passes the length check
      {(top / "code" / "." / "p").string(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(resolve_existing(c.text)), c.want) << c.text.substr(0, 40);
}

TEST_F(WorkspaceTest, MachineAdmitsItsRootsAndTheInsideOfItsScratchBase) {
  const auto ws = machine(/*scratch=*/true);
  struct Case {
    fs::path path;
    bool admitted;
  } cases[] = {
      {top / "code" / "p", true}, {top / "code", true}, {top / "codex", false},
      {top / "s" / "x", true},    {top / "s", false},   {top, false},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_trusted_folder(ws, c.path), c.admitted) << c.path;
}

TEST_F(WorkspaceTest, ThreadAndPromptFoldersWithoutACwd) {
  const auto ws = machine(/*scratch=*/true);
  auto thread = ws.thread_cwd(std::nullopt);
  ASSERT_TRUE(thread) << thread.error().to_string();
  EXPECT_EQ(thread->parent_path(), top / "s");
  // The folder is named by a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(thread->filename().string().size(), 36u);
  fs::path temporary;
  {
    // `prompt` lives in this inner block so that its guard, the last one, is released before the
    // checks that follow.
    auto prompt = ws.prompt_cwd(std::nullopt);
    ASSERT_TRUE(prompt) << prompt.error().to_string();
    temporary = prompt->path;
    EXPECT_TRUE(temporary.filename().string().starts_with(".tmp"));
    // The 4 characters of ".tmp" plus 6 generated ones.
    EXPECT_EQ(temporary.filename().string().size(), 10u);
    ASSERT_TRUE(fs::is_directory(temporary));
    // Puts a file in the folder, so the removal is shown to work on a folder that is not empty.
    std::ofstream(temporary / "inside") << "x";
    ASSERT_TRUE(fs::exists(temporary / "inside"));
  }
  EXPECT_FALSE(fs::exists(temporary));
  // The thread's folder has no guard and must survive, although it shares the scratch base with
  // the temporary one.
  EXPECT_TRUE(fs::is_directory(*thread));

  const auto bare = machine(/*scratch=*/false);
  EXPECT_EQ(outcome(bare.thread_cwd(std::nullopt)), "cwd is required");
  auto prompt = bare.prompt_cwd(std::nullopt);
  ASSERT_FALSE(prompt);
  EXPECT_EQ(prompt.error().to_string(), "cwd is required");
  // f.txt lies inside the root code, so it passes admission and fails at the folder check; codex
  // is a folder and fails at admission.
  EXPECT_EQ(outcome(bare.thread_cwd((top / "code" / "f.txt").string())), "cwd must be a folder");
  EXPECT_EQ(outcome(bare.thread_cwd((top / "codex").string())),
            "That folder is outside the folders this machine allows");
}

TEST_F(WorkspaceTest, FixedAdmitsItsRootAndTheWorktreesMadeLater) {
  auto ws = Workspace::fixed(top / "r");
  ASSERT_TRUE(ws);
  const std::string outside = "That folder is outside the folders this machine allows";
  EXPECT_EQ(ws->thread_cwd(std::nullopt).value(), top / "r");
  EXPECT_EQ(outcome(ws->thread_cwd((top / "r").string())), "ok");
  // r/sub lies inside the root, so `admits` accepts it, but `thread_cwd` takes just the root
  // itself. The same call on w/sub succeeds once w is admitted, because worktrees are matched with
  // everything below them.
  EXPECT_EQ(outcome(ws->thread_cwd((top / "r" / "sub").string())), outside);
  EXPECT_EQ(outcome(ws->thread_cwd((top / "w" / "sub").string())), outside);
  ASSERT_TRUE(ws->admit_created_worktree(top / "w"));
  EXPECT_EQ(outcome(ws->thread_cwd((top / "w" / "sub").string())), "ok");
  // The fixed root comes first, followed by the admitted worktrees.
  EXPECT_EQ(ws->root_list(), (std::vector<fs::path>{top / "r", top / "w"}));
  // A worktree path that is not its own canonical form is refused.
  auto refused = ws->admit_created_worktree(top / "w" / ".." / "codex");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), outside);
}

TEST_F(WorkspaceTest, RepositoryPathsMustBeText) {
  const auto ws = machine(/*scratch=*/false);
  // The byte 0xFF cannot occur in UTF-8, so the text is refused before the file system is asked.
  EXPECT_EQ(outcome(check_repository_path(ws, "/a\xff")), "unsupported repository path");
  // A plain file is accepted as a repository path, whereas `thread_cwd` refuses the same file.
  EXPECT_EQ(outcome(check_repository_path(ws, (top / "code" / "f.txt").string())), "ok");
  EXPECT_EQ(outcome(check_repository_path(ws, (top / "codex").string())),
            "That folder is outside the folders this machine allows");
}

}  // namespace
}  // namespace dovek_app_server::workspace

namespace dovek_app_server::workspace {
namespace {

// The home folder's machine: the configuration's trusted folders count as roots, the untrusted not.
TEST(MachineRoots, TrustedFoldersJoinTheRootList) {
  dovek_testing::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  for (const char* d : {"home/.velmora", "home/inner", "trusted/sub", "untrusted"}) fs::create_directories(top / d);
  // The file must be in place before the calls below, since the workspace loads the configuration
  // when it is asked.
  std::ofstream(top / "home" / ".velmora" / "config.toml")
      << "[projects.\"" << (top / "trusted").string() << "\"]\ntrust_level = \"trusted\"\n"
      << "[projects.\"" << (top / "untrusted").string() << "\"]\ntrust_level = \"untrusted\"\n"
      << "[projects.\"" << (top / "home" / "inner").string() << "\"]\ntrust_level = \"trusted\"\n";
  const dovek_env::Environment env({{"HOME", (top / "home").string()}}, top / "home");
  Workspace ws(Workspace::Machine{.roots = {top / "home"},
                                  .trust = *dovek_config::paths::Paths::from_root(top / "home" / ".velmora"),
                                  .scratch = std::nullopt,
                                  .env = env});
  // home/inner is trusted as well but lies inside home, so normalization drops it.
  EXPECT_EQ(ws.root_list(), (std::vector<fs::path>{top / "home", top / "trusted"}));
  // trusted/sub has no entry of its own and is admitted through the decision for the folder above
  // it.
  EXPECT_TRUE(ws.admits(top / "trusted" / "sub"));
  EXPECT_FALSE(ws.admits(top / "untrusted"));
}

}  // namespace
}  // namespace dovek_app_server::workspace
