/*
 * Checks how patch text is read back, in three steps: header lines alone, a header with rows
 * beneath it, and the test that says whether one line is a numbered row. The first two go through
 * parse_chunk and compare every field of the result, while the last calls looks_like_body_row
 * directly. The two functions differ on some inputs, so a change to one should be held against the
 * tables for both.
 */
#include "dovek-tui/display/patch.h"

#include <gtest/gtest.h>

namespace dovek_tui::display::patch {
namespace {

using Counts = std::optional<std::pair<uint64_t, uint64_t>>;

// A count group that does not parse stays in the path instead of failing the header. Two spaces
// between the counts or a missing minus sign cause that, and so does 18446744073709551616, which
// is 2^64 and one more than uint64_t holds. Spaces just inside the parentheses and a doubled plus
// are accepted. "A " parses with an empty path, but a bare "M" lacks the space and is refused.
TEST(PatchChunk, Headers) {
  struct Case {
    std::string_view header;
    bool parses;
    ChangeKind kind;
    std::string path;
    Counts counts;
  } cases[] = {
      {"M src/a.rs", true, ChangeKind::Modified, "src/a.rs", std::nullopt},
      {"A new.txt (+3 -0)", true, ChangeKind::Added, "new.txt", std::pair{3ull, 0ull}},
      {"M src/a.rs (+2 -1)", true, ChangeKind::Modified, "src/a.rs", std::pair{2ull, 1ull}},
      {"D gone.txt", true, ChangeKind::Deleted, "gone.txt", std::nullopt},
      {"R old.txt -> new.txt (+0 -0)", true, ChangeKind::Renamed, "old.txt -> new.txt", std::pair{0ull, 0ull}},
      {"M a (b).txt (+1 -2)", true, ChangeKind::Modified, "a (b).txt", std::pair{1ull, 2ull}},
      {"M notes.txt (draft)", true, ChangeKind::Modified, "notes.txt (draft)", std::nullopt},
      {"M a.txt (+1  -2)", true, ChangeKind::Modified, "a.txt (+1  -2)", std::nullopt},
      {"M a.txt (+1 2)", true, ChangeKind::Modified, "a.txt (+1 2)", std::nullopt},
      {"M a.txt (+1 -2)  \t", true, ChangeKind::Modified, "a.txt", std::pair{1ull, 2ull}},
      {"M a.txt ( +1 -2 )", true, ChangeKind::Modified, "a.txt", std::pair{1ull, 2ull}},
      {"M a.txt (++1 -2)", true, ChangeKind::Modified, "a.txt", std::pair{1ull, 2ull}},
      {"M a.txt (+1 -18446744073709551616)", true, ChangeKind::Modified, "a.txt (+1 -18446744073709551616)",
       std::nullopt},
      {"A ", true, ChangeKind::Added, "", std::nullopt},
      {"m a.txt", false, ChangeKind::Added, "", std::nullopt},
      {"MM a.txt", false, ChangeKind::Added, "", std::nullopt},
      {"M", false, ChangeKind::Added, "", std::nullopt},
      {"", false, ChangeKind::Added, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto chunk = parse_chunk(c.header);
    ASSERT_EQ(chunk.has_value(), c.parses) << c.header;
    // For a refused header the kind, path and counts in its table row are filler and are not
    // compared.
    if (!chunk) continue;
    EXPECT_EQ(chunk->kind, c.kind) << c.header;
    EXPECT_EQ(chunk->path, c.path) << c.header;
    EXPECT_EQ(chunk->counts, c.counts) << c.header;
  }
}

// One space after the marker is dropped and the rest of the row is kept, so "11 +   two  " gives "
// two  " and a carriage return stays. "12 " has no marker and is skipped, while "13 +" is an added
// empty line. "+15" reads as 15, but twenty nines overflow uint64_t and that row is skipped.
TEST(PatchChunk, RowsBecomeNumberedLinesAndTheRestIsSkipped) {
  auto chunk = parse_chunk(
      "M src/lib.rs (+2 -1)\n"
      " 9   fn main() {\n"
      "10 - old();\n"
      "@@ -10 +10 @@\n"
      "10 + new();\n"
      "11 +   two  \n"
      "...\n"
      "12 \n"
      "13 +\n"
      "14 x nope\n"
      "+15 + signed\r\n"
      "99999999999999999999 + too big\n"
      "- 3 + not a number");
  ASSERT_TRUE(chunk.has_value());
  const std::vector<DiffLine> expected = {
      {.text = "fn main() {", .line_number = 9, .kind = DiffLineKind::Context},
      {.text = "old();", .line_number = 10, .kind = DiffLineKind::Removed},
      {.text = "new();", .line_number = 10, .kind = DiffLineKind::Added},
      {.text = "  two  ", .line_number = 11, .kind = DiffLineKind::Added},
      {.text = "", .line_number = 13, .kind = DiffLineKind::Added},
      {.text = "signed\r", .line_number = 15, .kind = DiffLineKind::Added},
  };
  EXPECT_EQ(chunk->lines, expected);
}

// The number is judged by its digits and not its value, so 24 digits still make a row here
// although parse_chunk would skip it. A leading plus is refused here, unlike in parse_chunk.
TEST(PatchChunk, BodyRowTest) {
  struct Case {
    std::string_view line;
    bool row;
  } cases[] = {
      {"  12 + x", true},   {"12 - x", true},   {"3  x", true},     {"123456789012345678901234 + x", true},
      {"  +12 + x", false}, {"12", false},      {"12 x", false},    {"12 ", false},
      {"", false},          {"M a.txt", false}, {" 1a + x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_body_row(c.line), c.row) << c.line;
}

}  // namespace
}  // namespace dovek_tui::display::patch
