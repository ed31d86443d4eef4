/*
 * Covers the host's text routines: the sanitizer and the filter names with fixed input, and
 * git_output with a real git in a temporary folder. The git test depends on its order, since the
 * same folder is first no repository and then becomes one.
 */
#include "dovek-chat/app/host_text.h"

#include <gtest/gtest.h>

#include <string>

#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_chat::app {
namespace {

using app::host_text::git_output;
using plugins::integrations::sanitize_text;

TEST(SanitizeText, KeepsPrintableCharactersUpToTheLimit) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"a\tb", "ab"},
      {"line\nbreak\r\n", "linebreak"},
      {"\x1b[31mred\x1b[0m", "[31mred[0m"},
      {"del\x7f", "del"},
      {"c1\xc2\x85\xc2\x9f", "c1"},                      // U+0085, U+009F
      {"nbsp\xc2\xa0\xc3\xa9", "nbsp\xc2\xa0\xc3\xa9"},  // U+00A0 and é stay
      {std::string(400, 'x'), std::string(300, 'x')},
      {std::string(299, 'x') + "\t\xe2\x82\xac\xe2\x82\xac", std::string(299, 'x') + "\xe2\x82\xac"},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitize_text(r.in), r.want) << r.in;
}

TEST(GitOutput, NoneOutsideARepositoryAndTheTrimmedAnswerInside) {
  dovek_testing::TempDir dir;
  auto env = dovek_env::Environment::capture();
  EXPECT_EQ(git_output(dir.path(), {"rev-parse", "--short", "HEAD"}, env), std::nullopt);
  // A quiet init prints nothing, yet must give a value. The branch name can be read afterwards
  // without a commit.
  ASSERT_TRUE(git_output(dir.path(), {"init", "-q", "-b", "topic"}, env).has_value());
  EXPECT_EQ(git_output(dir.path(), {"branch", "--show-current"}, env), "topic");
}

TEST(GitFilterNames, KeysOfCleanAndProcessEntries) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. The last
  // entry has no closing NUL on purpose, and a bare ".clean" yields an empty name.
  const std::string output =
      "filter.lfs.clean\ngit-lfs clean -- %f\0filter.lfs.process\ngit-lfs filter-process\0"
      "filter.lfs.required\ntrue\0.clean\0x.process"s;
  EXPECT_EQ(git_filter_names(output), (std::vector<std::string>{"filter.lfs", "filter.lfs", "", "x"}));
  EXPECT_TRUE(git_filter_names("").empty());
}

}  // namespace
}  // namespace dovek_chat::app
