#include "memory/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <stop_token>

#include "formats/digest.h"
#include "testing/hung_repository.h"
#include "testing/temp_home.h"

namespace dovek_memory::identity {
namespace {

namespace fs = std::filesystem;

void sh(const fs::path& dir, const std::string& command) {
  std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

std::string digest_part(const fs::path& root) { return dovek_formats::sha256_hex(root.native()).substr(0, 24); }

TEST(ProjectIdentityTest, ARepositoryAndItsWorktreeShareOneKey) {
  dovek_testing::TempDir tmp;
  fs::path repo = tmp.path() / "my app.v2";
  fs::create_directories(repo);
  sh(repo, "git init -q && git -c user.email=a@b.c -c user.name=n commit -q --allow-empty -m start");
  sh(repo, "git worktree add -q ../side");
  fs::create_directories(repo / "src" / "deep");

  auto main = ProjectMemoryIdentity::resolve(repo / "src" / "deep");
  auto side = ProjectMemoryIdentity::resolve(tmp.path() / "side");
  ASSERT_TRUE(main && side);
  EXPECT_EQ(*main, *side);
  fs::path common = fs::canonical(repo / ".git");
  EXPECT_EQ(main->canonical_root, common);
  // The common folder is the repository's own ".git": the name is the folder above it.
  EXPECT_EQ(main->key, "my_app_v2-" + digest_part(common));
}

TEST(ProjectIdentityTest, OutsideARepositoryTheCanonicalDirectoryIsTheProject) {
  dovek_testing::TempDir tmp;
  fs::path dir = tmp.path() / "plain";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, tmp.path() / "via-link");
  auto plain = ProjectMemoryIdentity::resolve(dir);
  auto linked = ProjectMemoryIdentity::resolve(tmp.path() / "via-link");
  ASSERT_TRUE(plain && linked);
  if (plain->canonical_root != fs::canonical(dir)) GTEST_SKIP() << "the temporary folder lies inside a repository";
  EXPECT_EQ(*plain, *linked);
  EXPECT_EQ(plain->key, "plain-" + digest_part(fs::canonical(dir)));
}

TEST(ProjectIdentityTest, AMissingDirectoryIsTheCanonicalisationError) {
  dovek_testing::TempDir tmp;
  auto r = ProjectMemoryIdentity::resolve(tmp.path() / "gone");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<MemoryError::Io>());
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

// Within a time limit: the same identity where git answers, none where the directory cannot be
// canonicalised or git does not answer in time.
TEST(ProjectIdentityTest, ResolvingWithinATimeLimit) {
  dovek_testing::TempDir tmp;
  fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo / "src");
  sh(repo, "git init -q");
  fs::create_directories(tmp.path() / "plain");
  dovek_testing::HungRepository hung(tmp.path() / "hung");
  // A git that answers is given all the time a busy machine may need; one that does not, little.
  using std::chrono::milliseconds;
  struct Case {
    fs::path dir;
    milliseconds limit;
    bool resolved;
  };
  const Case cases[] = {
      {repo / "src", milliseconds(60'000), true},
      {tmp.path() / "plain", milliseconds(60'000), true},
      {tmp.path() / "gone", milliseconds(60'000), false},
      {hung.dir(), milliseconds(200), false},
  };
  for (const auto& c : cases) {
    auto within = ProjectMemoryIdentity::resolve_within(c.dir, c.limit);
    ASSERT_EQ(within.has_value(), c.resolved) << c.dir;
    if (c.resolved) {
      EXPECT_EQ(*within, ProjectMemoryIdentity::resolve(c.dir).value()) << c.dir;
    }
  }
}

// A git that never answers, past its time or given up by its caller: killed, and the directory is
// the project, as for any failure of git. Unbounded, it held every session start in such a folder
// for ever.
TEST(ProjectIdentityTest, AHungGitIsEndedByItsTimeOrAStopRequest) {
  dovek_testing::TempDir tmp;
  dovek_testing::HungRepository hung(tmp.path() / "hung");
  using std::chrono::milliseconds;
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "timed out");
    std::stop_source stop;
    const auto limit = stopped ? milliseconds(60'000) : milliseconds(200);
    auto resolving = std::async(std::launch::async,
                                [&] { return ProjectMemoryIdentity::resolve(hung.dir(), stop.get_token(), limit); });
    if (stopped) {
      EXPECT_EQ(resolving.wait_for(milliseconds(200)), std::future_status::timeout);
      stop.request_stop();
    }
    const bool ended = resolving.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) hung.release();
    ASSERT_TRUE(ended) << "git was waited for";
    auto identity = resolving.get();
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, ProjectMemoryIdentity::from_canonical_root(fs::canonical(hung.dir())));
  }
}

TEST(ProjectIdentityTest, KeyNames) {
  struct Case {
    std::string root;
    std::string name;
  };
  const std::string long_name(60, 'a');
  const Case cases[] = {
      {"/", "project"},
      {"/.git", "project"},
      {"/srv/\xff\xfe", "project"},
      {"/srv/repo/.git", "repo"},
      {"/srv/my app.v2", "my_app_v2"},
      {"/srv/" + long_name, std::string(48, 'a')},
      // 47 letters and "é" make 48 characters: the "é" is one "_", the rest is cut.
      {"/srv/" + std::string(47, 'b') + "\xC3\xA9xyz", std::string(47, 'b') + "_"},
      {"/srv/caf\xC3\xA9-Ok_9", "caf_-Ok_9"},
  };
  for (const auto& c : cases) {
    auto id = ProjectMemoryIdentity::from_canonical_root(c.root);
    EXPECT_EQ(id.key, c.name + "-" + digest_part(c.root)) << c.root;
    EXPECT_EQ(id.canonical_root, fs::path(c.root));
  }
}

}  // namespace
}  // namespace dovek_memory::identity
