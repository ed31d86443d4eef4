/*
 * Checks how the arguments of find, list_dir and grep are read from JSON, including defaults, the
 * array form and exact error texts, and then the wording of the incomplete-scan note. The errors
 * and the notes are table-driven, comparing whole strings, so a change of punctuation is enough to
 * fail a row.
 */
#include "dovek-tools/workspace/find/args.h"

#include <gtest/gtest.h>

#include "dovek-tools/workspace/grep/args.h"
#include "dovek-tools/workspace/list_dir/args.h"
#include "formats/record_testing.h"

namespace dovek_tools::find {
namespace {

using dovek_formats::record_testing::read_error;
using dovek_formats::record_testing::read_ok;

TEST(DirectoryArgs, Defaults) {
  // The expected values are spelled out, so changing a default in FindArgs fails here.
  EXPECT_EQ(read_ok<FindArgs>("{}"), (FindArgs{.path = ".",
                                               .pattern = std::nullopt,
                                               .glob = std::nullopt,
                                               .kind = FindKind::File,
                                               .hidden = false,
                                               .respect_gitignore = true,
                                               .limit = 100,
                                               .output = FindOutput::Paths}));
  // Compared with a default-constructed value, this shows only that the reader and the struct
  // agree, not what the defaults are.
  EXPECT_EQ(read_ok<list_dir::ListDirArgs>("{}"), list_dir::ListDirArgs{});
  // Zero is read as given, and an explicit null leaves the optional glob unset without an error.
  EXPECT_EQ(read_ok<list_dir::ListDirArgs>(R"({"limit":0,"glob":null,"sort":"mtime"})").limit, 0u);
  grep::GrepArgs g = read_ok<grep::GrepArgs>(R"({"pattern":"a","glob":null,"context":50,"mode":"count"})");
  EXPECT_EQ(g.glob, std::nullopt);
  EXPECT_EQ(g.context, 50u);
  EXPECT_EQ(g.mode, grep::GrepMode::Count);
  EXPECT_EQ(g.path, ".");
  EXPECT_EQ(g.limit, 100u);
  // The array form may end early, but not before an optional text.
  EXPECT_EQ(read_ok<FindArgs>(R"(["src", null, "*.rs"])").glob, "*.rs");
  // In grep's array form the pattern comes first and the path second.
  EXPECT_EQ(read_ok<grep::GrepArgs>(R"(["x", "src", null])").path, "src");
}

// The column is where reading stopped, counted from 1. In {"hidden":null} the null occupies
// columns 11 to 14, so the error reports column 14; for the missing `pattern` it is the closing
// brace, column 12. Both [] and ["src"] report length 1, because `path` may be left out but the
// place of `pattern` at index 1 must be filled.
TEST(DirectoryArgs, Errors) {
  struct Case {
    std::string error, want;
  } cases[] = {
      {read_error<grep::GrepArgs>(R"({"path":"."})"), "missing field `pattern` at line 1 column 12"},
      {read_error<FindArgs>(R"(["src"])"),
       "invalid length 1, expected struct FindArgs with 8 elements at line 1 column 7"},
      {read_error<FindArgs>("[]"), "invalid length 1, expected struct FindArgs with 8 elements at line 1 column 2"},
      {read_error<list_dir::ListDirArgs>(R"(["."])"),
       "invalid length 1, expected struct ListDirArgs with 7 elements at line 1 column 5"},
      {read_error<FindArgs>(R"({"output":"JSON"})"),
       "unknown variant `JSON`, expected `paths` or `json` at line 1 column 16"},
      {read_error<FindArgs>(R"({"kind":"files"})"),
       "unknown variant `files`, expected one of `file`, `dir`, `any` at line 1 column 15"},
      {read_error<list_dir::ListDirArgs>(R"({"sort":"date"})"),
       "unknown variant `date`, expected one of `name`, `mtime`, `size` at line 1 column 14"},
      {read_error<grep::GrepArgs>(R"({"pattern":"a","mode":"lines"})"),
       "unknown variant `lines`, expected one of `paths`, `content`, `count` at line 1 column 29"},
      {read_error<FindArgs>(R"({"hidden":null})"), "invalid type: null, expected a boolean at line 1 column 14"},
      {read_error<FindArgs>(R"({"hidden":"true"})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 16"},
      {read_error<grep::GrepArgs>(R"({"pattern":"a","pattern":"b"})"), "duplicate field `pattern` at line 1 column 24"},
      {read_error<list_dir::ListDirArgs>(R"({"limit":-3})"),
       "invalid value: integer `-3`, expected u32 at line 1 column 11"},
  };
  // EXPECT_EQ does not stop the test, so one run shows every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.error, c.want);
}

// Builds the stats for one table row. `omitted` has no default, so each row has to state it, while
// the conditions that make a scan incomplete start out unset.
ScanStats stats(bool omitted, bool cancelled = false, bool limit_reached = false, uint64_t errors = 0,
                std::string first_error = {}) {
  ScanStats s;
  s.first_error = std::move(first_error);
  s.error_count = errors;
  s.omitted = omitted;
  s.cancelled = cancelled;
  s.limit_reached = limit_reached;
  return s;
}

// The rows cover no note, omission alone, and incomplete scans with and without omission. The row
// with three errors also pins the escaping of quotes and a newline, and the last row sets
// everything to fix the order of the parts: cancellation, scan limit, errors, omission.
TEST(IncompleteScanNote, Table) {
  const std::string tail =
      "; narrow path/glob and retry (check inaccessible paths/ignore rules). Omitted entries are not saved.";
  struct Case {
    ScanStats stats;
    std::string_view noun;
    // nullopt means that no note is produced at all, which differs from an empty one.
    std::optional<std::string> note;
  } cases[] = {
      {stats(/*omitted=*/false), "matches", std::nullopt},
      {stats(/*omitted=*/true), "matches", "+more matches omitted" + tail},
      {stats(/*omitted=*/true, /*cancelled=*/true), "entries",
       "search incomplete; results cover only successfully scanned entries; cancelled by user; more entries omitted" +
           tail},
      {stats(/*omitted=*/false, /*cancelled=*/false, /*limit_reached=*/false, 3, "can't open \"x\"\n"), "matches",
       "search incomplete; results cover only successfully scanned entries; 3 traversal/metadata/path errors; first: "
       "can't open \\\"x\\\"\\n" +
           tail},
      {stats(/*omitted=*/true, /*cancelled=*/true, /*limit_reached=*/true, 1, "e"), "matches",
       "search incomplete; results cover only successfully scanned entries; cancelled by user; scan limit of 100000 "
       "entries reached; 1 traversal/metadata/path errors; first: e; more matches omitted" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(incomplete_scan_note(c.stats, c.noun), c.note);
}

}  // namespace
}  // namespace dovek_tools::find
