/*
 * Checks path resolution against a real temporary directory tree holding a workspace, a home
 * directory, a link to the workspace and a dangling link. Most cases are tables of a given path
 * and the wanted text, where a failure is compared as "error: " plus its message. Further tests
 * cover the length limit, names that are not UTF-8, links and loops, entries, a missing home,
 * recording and a bad root.
 */
#include "dovek-tools/path_policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_tools::path_policy {
namespace {

namespace fs = std::filesystem;

struct Resolve : ::testing::Test {
  dovek_testing::TempDir dir;
  // The temporary directory may itself lie behind a link; results are canonical, so the wanted
  // paths must be too.
  fs::path root() const { return fs::canonical(dir.path()) / "ws"; }
  fs::path home() const { return fs::canonical(dir.path()) / "home"; }
  Resolve() {
    fs::create_directories(dir.path() / "ws" / "src");
    fs::create_directories(dir.path() / "home");
    std::ofstream(dir.path() / "ws" / "file.txt") << "x";
    fs::create_symlink(dir.path() / "ws", dir.path() / "link-to-ws");
    // The target "nowhere" is never created, so the link exists while canonicalising it fails.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "ws" / "dangling");
  }
  // Folds success and failure into one string, so that a single table can hold both kinds of case.
  std::string text(const PathPolicy& p, const fs::path& given) {
    auto r = p.resolve_through_symlinks(given);
    return r ? r->string() : "error: " + r.error().message();
  }
};

TEST_F(Resolve, PathsAsTheDocumentedCases) {
  // The policy is created through the link, yet the wanted paths start with the real "ws", which
  // shows that the root is canonicalised.
  auto p = *PathPolicy::create(dir.path() / "link-to-ws", home());
  std::string r = root().string();
  struct Case {
    fs::path given;
    std::string want;
  } cases[] = {
      {"", "error: path is empty"},
      {fs::path(std::string("a\0b", 3)), std::string("error: path 'a\0b' contains a null byte", 38)},
      {"~/notes.txt", home().string() + "/notes.txt"},
      {"~", home().string()},
      {"~/", home().string()},
      {"~bob/x", "error: path '~bob/x' uses unsupported '~user' syntax; use '~/' or an absolute path"},
      {"docs/~old", r + "/docs/~old"},
      {"./~x", r + "/~x"},
      {"src/../../outside.txt", fs::canonical(dir.path()).string() + "/outside.txt"},
      {"new/dir/file.txt", r + "/new/dir/file.txt"},
      {"dangling", r + "/dangling"},
      {"file.txt/child", r + "/file.txt/child"},
      {"/../../etc", "/etc"},
      {"src/./x/../y", r + "/src/y"},
      {"dangling/../src", r + "/src"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(p, c.given), c.want) << c.given;
}

TEST_F(Resolve, LengthIsCountedInBytesUpTo4096) {
  auto p = *PathPolicy::create(dir.path() / "ws", home());
  // The slash and 4095 letters make exactly 4096 bytes.
  std::string at_limit = "/" + std::string(4095, 'a');
  EXPECT_EQ(text(p, at_limit).rfind("error:", 0), std::string::npos);
  std::string over = at_limit + "a";
  EXPECT_EQ(text(p, over), "error: path '" + over + "' is too long (4097 > 4096 bytes)");
  // Length before the null byte: the first check that applies wins.
  EXPECT_NE(text(p, over + std::string(1, '\0')).find("is too long (4098 > 4096 bytes)"), std::string::npos);
  // The length is that of the text shown, where a byte that is not UTF-8 reads as U+FFFD.
  const std::string a4092(4092, 'a');
  // The shown text takes 1 + 4092 + 3 = 4096 bytes, though the path itself has only 4094; one more
  // letter in the next case makes 4097.
  EXPECT_EQ(text(p, "/" + a4092 + "\xff").rfind("error:", 0), std::string::npos);
  EXPECT_EQ(text(p, "/a" + a4092 + "\xff"), "error: path '/a" + a4092 + "\uFFFD' is too long (4097 > 4096 bytes)");
}

TEST_F(Resolve, NamesThatAreNotUtf8KeepTheirBytes) {
  auto p = *PathPolicy::create(dir.path() / "ws", home());
  fs::create_directory(dir.path() / "ws" / "\xff\xfe");
  // The existing folder is canonicalised and "new" appended, with both odd bytes unchanged; only
  // messages show U+FFFD instead.
  EXPECT_EQ(text(p, "\xff\xfe/new"), root().string() + "/\xff\xfe/new");
  const std::string nul(1, '\0');
  EXPECT_EQ(text(p, fs::path("/\xff" + nul)), "error: path '/\uFFFD" + nul + "' contains a null byte");
}

TEST_F(Resolve, LoopsLinksAndLongPathsOnlyMoveTheWalkUp) {
  auto p = *PathPolicy::create(dir.path() / "ws", home());
  std::string r = root().string();
  // The link points to itself, so canonicalising fails and the walk keeps "loop" as a plain name
  // below the root.
  fs::create_symlink("loop", dir.path() / "ws" / "loop");
  fs::create_symlink("src", dir.path() / "ws" / "to-src");
  // A relative path of 4096 bytes is accepted, though joined to the root it passes the system's
  // own bound: the names that do not canonicalise are kept as given.
  std::string long_rel;
  while (long_rel.size() + 2 < kMaxPathBytes) long_rel += "d/";
  // The loop stops at 4094 bytes, so this adds "dd" and the path ends in a name, not in a slash
  // that normalising would drop.
  long_rel.resize(kMaxPathBytes, 'd');
  struct Case {
    fs::path given;
    std::string want;
  } cases[] = {
      {"loop", r + "/loop"},
      {"loop/x", r + "/loop/x"},
      {"to-src/x", r + "/src/x"},
      {"to-src/../file.txt", r + "/file.txt"},  // lexical: the link is not followed for ".."
      {"~/../x", fs::canonical(dir.path()).string() + "/x"},
      {long_rel, r + "/" + long_rel},
  };
  // Only the first 80 bytes are printed on failure, because one case is 4096 bytes long.
  for (const auto& c : cases) EXPECT_EQ(text(p, c.given), c.want) << c.given.string().substr(0, 80);
}

// The entry a path names: the folders above it are followed, a final link is the link itself.
TEST_F(Resolve, EntryKeepsAFinalLinkAndFollowsTheFoldersAbove) {
  fs::create_symlink(dir.path() / "ws" / "file.txt", dir.path() / "ws" / "to-file");
  // As a final name this link would be kept; in "to-home/x" it is a folder above the entry and is
  // followed.
  fs::create_symlink(dir.path() / "home", dir.path() / "ws" / "to-home");
  auto p = *PathPolicy::create(dir.path() / "link-to-ws", home());
  std::string r = root().string();
  struct Case {
    fs::path given;
    std::string want;
  } cases[] = {
      {"to-file", r + "/to-file"},
      {"dangling", r + "/dangling"},
      {"to-home/x", home().string() + "/x"},
      {"src/../to-file", r + "/to-file"},
      {"~/to-nothing", home().string() + "/to-nothing"},
      {".", r},
      {"", "error: path is empty"},
  };
  for (const auto& c : cases) {
    auto e = p.resolve_entry(c.given);
    EXPECT_EQ(e ? e->string() : "error: " + e.error().message(), c.want) << c.given;
  }
}

// A missing home is no error at creation; it matters only once a path starts with "~".
TEST_F(Resolve, WithoutAHomeOnlyHomePathsFail) {
  auto p = *PathPolicy::create(dir.path() / "ws", std::nullopt);
  EXPECT_EQ(text(p, "~/x"), "error: cannot resolve home-relative path '~/x': home directory is unavailable");
  EXPECT_EQ(text(p, "file.txt"), root().string() + "/file.txt");
}

// Both copies append to one list, in call order and with duplicates kept. The write to "new.txt"
// is recorded although the file does not exist.
TEST_F(Resolve, CopiesSharingARecorderAppendEveryResolution) {
  auto p = *PathPolicy::create(dir.path() / "ws", home());
  auto list = std::make_shared<shared_list::SharedList<fs::path>>();
  auto a = p.with_recorder(list);
  auto b = p.with_recorder(list);
  ASSERT_TRUE(a.resolve_read("file.txt"));
  ASSERT_TRUE(b.resolve_write("new.txt"));
  ASSERT_TRUE(a.resolve_read("file.txt"));
  EXPECT_FALSE(p.resolve_read("").has_value());
  // take() also empties the list, so the later check sees only what was added after this point.
  EXPECT_EQ(list->take(), (std::vector<fs::path>{root() / "file.txt", root() / "new.txt", root() / "file.txt"}));
  ASSERT_TRUE(p.resolve_read("file.txt"));  // the policy made by create records nothing
  EXPECT_TRUE(list->take().empty());
}

TEST(PathPolicyCreate, FailsOnlyForARootThatCannotBeCanonicalised) {
  auto p = PathPolicy::create("/no/such/root", std::nullopt);
  ASSERT_FALSE(p);
  // Only the start is compared, since the rest is the system's error text.
  EXPECT_EQ(p.error().message().rfind("path '/no/such/root': ", 0), 0u) << p.error().message();
}

}  // namespace
}  // namespace dovek_tools::path_policy
