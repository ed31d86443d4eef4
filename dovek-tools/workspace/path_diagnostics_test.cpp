/*
 * Checks the space repair, its limits and the escaping of path texts against real files in
 * temporary directories. The repair tests pass a requested text together with the resolved path,
 * as a caller would after a failed open, and look at which variant comes back. The rest cover
 * absence checks and the path policy's lexical normalisation.
 */
#include "dovek-tools/workspace/path_diagnostics.h"

#include <fstream>

#include "dovek-tools/path_policy.h"
#include "testing/temp_home.h"

namespace dovek_tools::path_diagnostics {
namespace {

namespace fs = std::filesystem;
using dovek_testing::TempDir;

// The temporary stream is closed at the end of the statement, so the file exists with its one byte
// when the function returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

const std::string kNnbsp = "\xE2\x80\xAF";  // U+202F

// The requested text is relative and the resolved path is absolute: the first shapes the corrected
// text, the second decides where to search.
TEST(PathDiagnostics, RepairsTheOneSiblingThatDiffersOnlyInSpaces) {
  TempDir t;
  fs::create_directories(t.path() / "shots");
  touch(t.path() / "shots" / ("Screen Shot 10.00" + kNnbsp + "AM.png"));
  auto r = resolve_missing_path("shots/Screen Shot 10.00 AM.png", t.path() / "shots" / "Screen Shot 10.00 AM.png");
  auto* ok = std::get_if<Resolved>(&r);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->requested, "shots/Screen Shot 10.00" + kNnbsp + "AM.png");
  EXPECT_EQ(ok->path, t.path() / "shots" / ("Screen Shot 10.00" + kNnbsp + "AM.png"));
}

TEST(PathDiagnostics, TheCorrectedTextKeepsTheRequestedParentByItsComponents) {
  TempDir t;
  fs::create_directories(t.path() / "shots");
  const std::string found = "a" + kNnbsp + "b.png";
  touch(t.path() / "shots" / found);
  struct Case {
    std::string requested, corrected;
  } cases[] = {
      {"shots/a b.png/", "shots/" + found},  // a trailing separator ends no component
      {"shots/./a b.png", "shots/" + found},
      {"shots//a b.png", "shots/" + found},
      {"./shots/a b.png", "./shots/" + found},
  };
  // The resolved path is the same in each round, so differences in the corrected text come from
  // the request's spelling alone.
  for (const auto& c : cases) {
    auto r = resolve_missing_path(c.requested, t.path() / "shots" / "a b.png");
    auto* ok = std::get_if<Resolved>(&r);
    ASSERT_NE(ok, nullptr) << c.requested;
    EXPECT_EQ(ok->requested, c.corrected) << c.requested;
    EXPECT_EQ(ok->path, t.path() / "shots" / found) << c.requested;
  }
  touch(t.path() / ("c" + kNnbsp + "d.txt"));
  // The trailing separator ends no further component, so the parent is empty and the result is the
  // bare file name, without "./" or a slash.
  auto r = resolve_missing_path("c d.txt/", t.path() / "c d.txt");
  ASSERT_TRUE(std::holds_alternative<Resolved>(r));
  EXPECT_EQ(std::get<Resolved>(r).requested, "c" + kNnbsp + "d.txt");
}

TEST(PathDiagnostics, GivesUpWhenAmbiguousDifferentOrExisting) {
  struct Case {
    std::vector<std::string> siblings;
    std::string missing;
  } cases[] = {
      {{"a\xC2\xA0"
        "b",
        "a" + kNnbsp + "b"},
       "a b"},            // two candidates
      {{"A B"}, "a b"},   // case differs
      {{"a  b"}, "a b"},  // character counts differ
      {{"ab"}, "ab"},     // exists byte for byte
  };
  // A fresh directory for each case keeps one case's siblings from becoming candidates in the
  // next.
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& s : c.siblings) touch(t.path() / s);
    auto r = resolve_missing_path(c.missing, t.path() / c.missing);
    ASSERT_TRUE(std::holds_alternative<Unresolved>(r)) << c.missing;
    // The names asked for are plain ASCII without quotes or controls, so escaping leaves them
    // unchanged.
    EXPECT_EQ(std::get<Unresolved>(r).escaped, c.missing);
  }
}

// With 5001 entries the scan passes 4096 in whatever order the directory returns them. The result
// is the same whether the matching name came early or not at all.
TEST(PathDiagnostics, StopsAfter4096Entries) {
  TempDir t;
  touch(t.path() / ("a" + kNnbsp + "b"));
  for (int i = 0; i < 5000; ++i) touch(t.path() / ("f" + std::to_string(i)));
  auto r = resolve_missing_path("a b", t.path() / "a b");
  EXPECT_TRUE(std::holds_alternative<Unresolved>(r));
}

TEST(PathDiagnostics, Escapes) {
  EXPECT_EQ(escape_json_string_contents("plain/path.txt"), "plain/path.txt");
  // The literal is split after \x1b because the following "e" is a hex digit and would join the
  // escape. DEL (0x7f) stays raw, since JSON requires escapes only for controls below 0x20.
  EXPECT_EQ(escape_json_string_contents("a\"b\tc\\d\x1b"
                                        "e\x7f"),
            "a\\\"b\\tc\\\\d\\u001be\x7f");
  EXPECT_EQ(escape_json_string_contents("x\xE3\x80\x80y\xC2\xA0z"), "x\\u3000y\\u00a0z");
  EXPECT_EQ(escape_json_string_contents("\b\f\n\r"), "\\b\\f\\n\\r");
  // The narrower function leaves the quote and the tab as they are, so it can run over JSON that
  // is already built.
  EXPECT_EQ(escape_space_separators("q\"\t" + kNnbsp), "q\"\t\\u202f");
}

TEST(PathDiagnostics, EntryAbsentOnlyForNotFound) {
  TempDir t;
  // The link's target does not exist, but the link does, so the entry is not absent.
  fs::create_symlink(t.path() / "nowhere", t.path() / "dangling");
  touch(t.path() / "file");
  EXPECT_TRUE(path_entry_is_absent(t.path() / "missing"));
  EXPECT_FALSE(path_entry_is_absent(t.path() / "dangling"));
  EXPECT_FALSE(path_entry_is_absent(t.path() / "file" / "below"));  // not a directory
}

TEST(PathDiagnostics, LexicalNormalisation) {
  using path_policy::lexically_normalize;
  // A ".." removes the component before it, stays when a relative path has none left, and vanishes
  // at the root. In "a/../../b" the first cancels "a" and the second remains, giving "../b".
  // Unlike the standard lexically_normal, "a/.." gives an empty path, not ".", and a trailing
  // slash is dropped.
  std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"}, {"a/./b/", "a/b"}, {"../a", "../a"}, {"a/../../b", "../b"},  {"/../a", "/a"},
      {"a/..", ""},          {"/", "/"},        {"", ""},         {"../../x", "../../x"}, {"/a/../..", "/"}};
  for (auto [in, want] : cases) EXPECT_EQ(lexically_normalize(in).native(), want) << in;
}

}  // namespace
}  // namespace dovek_tools::path_diagnostics
