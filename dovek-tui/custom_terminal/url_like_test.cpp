/*
 * Checks the link test and the indented wrap against tables of inputs and expected results. Each
 * row is independent, so a case is added by adding a row.
 */
#include "dovek-tui/custom_terminal/url_like.h"

#include <gtest/gtest.h>

namespace dovek_tui::custom_terminal {

namespace {

using namespace dovek_tui::custom_terminal::wrapping;

// "[::1]:80/x" loses its leading "[::" to the trimming, which leaves the host "1]" once the port
// is cut, and that is no domain name.
TEST(UrlLike, Table) {
  struct Case {
    const char* token;
    bool url;
  } cases[] = {
      {"https://example.com/a/very/long/path", true},
      {"(https://example.com/x).", true},
      {"example.com", false},
      {"example.com/docs", true},
      {"www.example.com", true},
      {"WWW.Example.com", true},
      {"localhost:3000/x", true},
      {"localhost:99999/x", false},
      {"127.0.0.1:8080/x", true},
      {"256.0.0.1/x", false},
      {"example.c0m/x", false},
      {"/usr/bin", false},
      {"ftp://", false},
      {"http:///x", true},  // the web schemes skip extra slashes: host "x"
      {"http://", false},
      {"mailto://someone", true},
      {"git+ssh://host", true},
      {"vscode://file/x", true},
      {"", false},
      {"()", false},
      {"word", false},
      {"a-b.example-x.org?q=1", true},
      {"-bad.example.org/x", false},
      {"[::1]:80/x", false},
  };
  // EXPECT_EQ does not stop the test, so the remaining rows still run; the token is printed to
  // tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(is_url_like(c.token), c.url) << c.token;
}

// In the row of width 3 and indent 2 the prefix shrinks to one space, and the wide character fills
// the other two columns alone.
TEST(WrapWithIndent, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    size_t width, indent;
    V lines;
  } cases[] = {
      {"abcdef", 5, 2, {"  abc", "  def"}},
      {"", 5, 2, {}},
      {"abc", 10, 0, {"abc"}},
      {"abc", 3, 5, {" ab", " c"}},  // indent capped at width - 2
      {"a\u4f60b", 3, 2, {" a", " \u4f60", " b"}},
      {"a\u4f60", 1, 0, {"a", "\uFFFD"}},  // too wide for the line
      {"\u4f60\u597d", 4, 0, {"\u4f60\u597d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_with_indent(c.text, c.width, c.indent), c.lines) << c.text;
}

}  // namespace

}  // namespace dovek_tui::custom_terminal
