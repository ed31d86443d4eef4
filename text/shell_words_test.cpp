/*
 * Runs split_shell_words over one table that pairs each input with its words, or with nullopt
 * where a quote or a final backslash is left open.
 */
#include "text/shell_words.h"

#include <gtest/gtest.h>

namespace dovek_text {

namespace {

TEST(ShellWords, Table) {
  using V = std::vector<std::string>;
  // Blank input gives an empty vector, which is distinct from nullopt.
  struct Case {
    std::string_view text;
    std::optional<V> words;
  } cases[] = {
      {"nvim -u NONE", V{"nvim", "-u", "NONE"}},
      {"code --wait 'my file'", V{"code", "--wait", "my file"}},
      {R"(a\ b "c \"d\" \x" '')", V{"a b", "c \"d\" \\x", ""}},
      {"  \t ", V{}},
      {"line\\\ncontinued", V{"linecontinued"}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dovek_text::split_shell_words(c.text), c.words) << c.text;
}

}  // namespace

}  // namespace dovek_text
