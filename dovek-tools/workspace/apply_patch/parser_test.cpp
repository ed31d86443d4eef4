/*
 * Pins down which patches the parser accepts and the exact text of its errors. Rejected input goes
 * through a helper that renders the error to one string, so message and line number are compared
 * together. Accepted input is checked on the parsed operations themselves.
 */
#include "dovek-tools/workspace/apply_patch/parser.h"

namespace dovek_tools::apply_patch::parser {
namespace {

std::string err(std::string_view text) {
  auto r = parse_patch(text);
  return r ? "ok" : r.error().render();
}

TEST(PatchParser, Envelope) {
  EXPECT_TRUE(parse_patch("*** Begin Patch\n*** End Patch")->empty());
  EXPECT_TRUE(parse_patch("  *** Begin Patch\r\n*** End Patch\r\n\n\n")->empty());
  const std::string last = "invalid patch: the last line of the patch must be '*** End Patch'";
  // Empty text, white space and a lone opening marker are all reported by the missing last line;
  // when both lines are wrong, the first is reported.
  EXPECT_EQ(err(""), last);
  EXPECT_EQ(err(" \n\t"), last);
  EXPECT_EQ(err("*** Begin Patch"), last);
  EXPECT_EQ(err("hello\nworld"), "invalid patch: the first line of the patch must be '*** Begin Patch'");
}

TEST(PatchParser, HunkErrors) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"*** Add File: a\n+x\n\n*** Delete File: b\n",
       "invalid hunk at line 4: '' is not a valid hunk header. Valid hunk headers: '*** Add File: <path>', '*** "
       "Delete File: <path>', '*** Update File: <path>'"},
      {"*** Update File: a\n", "invalid hunk at line 2: Update file hunk for path 'a' is empty"},
      {"*** Update File: a\n  \n\n", "invalid hunk at line 2: Update file hunk for path 'a' is empty"},
      {"*** Update File: a\n@@\n*** End of File\n", "invalid hunk at line 4: update hunk does not contain any lines"},
      {"*** Update File: a\n@@\n@@\n-x\n",
       "invalid hunk at line 4: unexpected line found in update hunk: '@@'. Every line should start with ' ' (context "
       "line), '+' (added line), or '-' (removed line)"},
      {"*** Update File: a\n-x\n+y\n@@ c\n-d\nfoo\n",
       "invalid hunk at line 7: expected update hunk to start with a @@ context marker, got: 'foo'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err("*** Begin Patch\n" + std::string(c.body) + "*** End Patch"), c.want) << c.body;
}

TEST(PatchParser, Hunks) {
  auto r = parse_patch(
      "*** Begin Patch\n*** Add File: a.txt\n+x\n+y\n*** Add File: empty\n*** Delete File: old\n"
      "*** Update File: u.txt\n*** Move to: v.txt \n@@ ctx\n-a\n+b\n\n@@\n k\n*** End of File\n*** End Patch");
  ASSERT_TRUE(r) << r.error().render();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(std::get<AddFile>((*r)[0]).contents, "x\ny\n");
  EXPECT_EQ(std::get<AddFile>((*r)[1]).contents, "");
  EXPECT_EQ(std::get<DeleteFile>((*r)[2]).path, "old");
  const auto& u = std::get<UpdateFile>((*r)[3]);
  // The trailing space stays part of the move path.
  EXPECT_EQ(u.move_path, "v.txt ");
  ASSERT_EQ(u.chunks.size(), 2u);
  EXPECT_EQ(u.chunks[0].change_context, "ctx");
  // The blank patch line after +b counts as empty context, so it lands in both old and new lines
  // but in neither total.
  EXPECT_EQ(u.chunks[0].old_lines, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(u.chunks[0].new_lines, (std::vector<std::string>{"b", ""}));
  EXPECT_EQ(u.chunks[0].added, 1u);
  EXPECT_EQ(u.chunks[0].removed, 1u);
  EXPECT_FALSE(u.chunks[1].change_context);
  EXPECT_TRUE(u.chunks[1].is_end_of_file);
}

}  // namespace
}  // namespace dovek_tools::apply_patch::parser
