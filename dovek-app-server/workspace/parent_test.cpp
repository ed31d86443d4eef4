/*
 * Exercises `ParentRoots` and `is_canonical_dir` on real folders in a temporary directory. The
 * fixture builds a/b, c and a plain file, and its `replace` helper folds success and failure into
 * one string to compare. The tests cover normalization, refusals that must keep the previous list,
 * and folders that are removed or swapped for a link after being granted.
 */
#include "dovek-app-server/workspace/parent.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace dovek_app_server::workspace::parent {
namespace {

namespace fs = std::filesystem;

class GrantedRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link, and `replace` would then
    // refuse the paths built on it.
    top = fs::canonical(dir.path());
    fs::create_directories(top / "a" / "b");
    fs::create_directories(top / "c");
    std::ofstream(top / "file") << "x";
  }
  std::string replace(const std::vector<std::string>& paths) {
    auto r = roots.replace(paths);
    return r ? "ok" : r.error().to_string();
  }
  std::string p(const char* rel) const { return (top / rel).string(); }

  dovek_testing::TempDir dir;
  fs::path top;
  ParentRoots roots;
};

TEST_F(GrantedRoots, ReplaceKeepsTheOutermostCanonicalFolders) {
  EXPECT_EQ(replace({p("c"), p("a/b"), p("a"), p("a")}), "ok");
  EXPECT_EQ(roots.snapshot(), (std::vector<fs::path>{top / "a", top / "c"}));
  // a/b/x is never created: `contains` compares components and checks the granted root on disk,
  // not the path asked about.
  EXPECT_TRUE(roots.contains(top / "a" / "b" / "x"));
  EXPECT_FALSE(roots.contains(top / "file"));
  EXPECT_EQ(replace({}), "ok");
  EXPECT_TRUE(roots.snapshot().empty());
}

TEST_F(GrantedRoots, RefusalsLeaveTheListAsItWas) {
  ASSERT_EQ(replace({p("a")}), "ok");
  const std::string not_canonical = "Native workspace roots must be canonical existing directories";
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  // The limit counts the texts as given, so 257 copies of one folder are refused before duplicates
  // are dropped. In the second case c is good and a/b/.. resolves to a, which differs from its
  // text; the whole call fails and c must not be stored.
  const Case cases[] = {
      {std::vector<std::string>(257, p("c")), "Too many native workspace roots"},
      {{p("c"), p("a/b/..")}, not_canonical},
      {{p("file")}, not_canonical},
      {{p("missing")}, "That path does not exist"},
      {{"relative"}, "path must be absolute"},
      {{""}, "path is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace(c.paths), c.error);
  EXPECT_EQ(roots.snapshot(), std::vector<fs::path>{top / "a"});
  // Exactly 256 entries pass the limit, then collapse to the single folder c.
  EXPECT_EQ(replace(std::vector<std::string>(256, p("c"))), "ok");
  EXPECT_EQ(roots.snapshot(), std::vector<fs::path>{top / "c"});
}

// Paths compare by their components: a trailing or doubled separator still names the canonical
// folder, which is what the list keeps.
TEST_F(GrantedRoots, SeparatorsDoNotMakeAFolderNonCanonical) {
  for (const std::string& text : {p("c") + "/", top.string() + "//c", p("c") + "//"}) {
    EXPECT_EQ(replace({text}), "ok") << text;
    EXPECT_EQ(roots.snapshot(), std::vector<fs::path>{top / "c"}) << text;
  }
}

TEST_F(GrantedRoots, AFolderThatWentIsNoLongerGranted) {
  ASSERT_EQ(replace({p("a"), p("c")}), "ok");
  fs::remove_all(top / "c");
  EXPECT_EQ(roots.snapshot(), std::vector<fs::path>{top / "a"});
}

TEST_F(GrantedRoots, TheRootCheck) {
  fs::create_directory_symlink(top / "c", top / "link");
  const std::pair<fs::path, bool> cases[] = {
      {top / "c", true},         {top / "a" / "b", true}, {top / "link", false}, {top / "link" / ".", false},
      {top / "a" / "..", false}, {top / "file", false},   {top / "gone", false},
  };
  for (const auto& [path, passes] : cases) EXPECT_EQ(is_canonical_dir(path), passes) << path;
  // A granted root that becomes a link no longer admits what lies below it.
  ASSERT_EQ(replace({p("c")}), "ok");
  // After the swap the path c still leads to a folder, but it resolves to moved, so the root is no
  // longer its own canonical path.
  fs::rename(top / "c", top / "moved");
  fs::create_directory_symlink(top / "moved", top / "c");
  EXPECT_FALSE(roots.contains(top / "c" / "x"));
  EXPECT_TRUE(roots.snapshot().empty());
}

}  // namespace
}  // namespace dovek_app_server::workspace::parent
