/*
 * Checks diffs against literal texts, then takes one golden file through its missing, written,
 * equal and differing states in a temporary directory. The calls of the second test depend on
 * their order, since the later ones compare with what the update call left on disk.
 */
#include "testing/golden.h"

#include <fstream>

#include "testing/temp_home.h"

namespace dovek_testing {
namespace {

TEST(UnifiedDiff, Hunks) {
  struct Case {
    const char* expected;
    const char* actual;
    const char* diff;
  } cases[] = {
      {"a\nb\n", "a\nb\n", ""},
      {"a\nb\nc\n", "a\nB\nc\n", "--- expected\n+++ actual\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"", "x\n", "--- expected\n+++ actual\n@@ -0,0 +1,1 @@\n+x\n"},
      {"a\n", "a", "--- expected\n+++ actual\n@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file\n"},
      // Changes far apart make two hunks, each with three lines of context.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "0\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n13\n",
       "--- expected\n+++ actual\n@@ -1,4 +1,4 @@\n-1\n+0\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+13\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_diff(c.expected, c.actual), c.diff) << c.expected;
}

TEST(Golden, ComparesAndRewritesOnRequest) {
  TempDir dir;
  const auto file = dir.path() / "out.golden";
  // Explicit environments keep the result independent of variables set for the test process.
  const dovek_env::Environment plain;
  const dovek_env::Environment update({{"VELMORA_UPDATE_GOLDEN", "1"}}, std::nullopt);
  auto missing = matches_golden(file, "one\n", plain);
  EXPECT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("is missing"), std::string::npos);
  EXPECT_TRUE(matches_golden(file, "one\ntwo\n", update));
  EXPECT_TRUE(matches_golden(file, "one\ntwo\n", plain));
  auto differs = matches_golden(file, "one\nthree\n", plain);
  ASSERT_FALSE(differs);
  // "one" is common to both texts, so the replaced second line must show as a removal directly
  // followed by an addition.
  EXPECT_NE(std::string(differs.message()).find("-two\n+three\n"), std::string::npos) << differs.message();
}

}  // namespace
}  // namespace dovek_testing
