/*
 * Literal checks of the blank test, the escapers, line-end handling and shell quoting, with
 * ill-formed bytes and embedded NULs among the inputs.
 */
#include "text/text.h"

#include <gtest/gtest.h>

namespace dovek_text {
namespace {

TEST(Text, TrimAndBlank) {
  struct Case {
    std::string_view in, trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n a b \r", "a b"},
      {"\u00a0\u3000x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not White_Space
      {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
  EXPECT_TRUE(is_blank(" \u2003\t"));
  EXPECT_FALSE(is_blank(" .\t"));
  // Four: a, é, the emoji, and the stray byte FF, which counts as one character.
  EXPECT_EQ(char_count("a\u00e9\U0001F600\xff"), 4u);
}

TEST(Text, EscapeJsonStringContents) {
  // U+200B is not a space separator and DEL is not below U+0020, so the last row comes out
  // unchanged.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string_view("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
      {"a\u00a0b\u2009c\u3000", "a\\u00a0b\\u2009c\\u3000"},
      {"\u200b\u00e9\x7f", "\u200b\u00e9\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_json_string_contents(c.in), c.out) << c.in;
}

TEST(Text, MarkupEscaped) {
  // Starts non-empty: the > already there must stay as it is, since the function appends and
  // escapes only s.
  std::string out = ">";
  append_markup_escaped(out, "a&b<c>\"d'e", false);
  EXPECT_EQ(out, ">a&amp;b&lt;c&gt;&quot;d'e");
  out.clear();
  append_markup_escaped(out, "'\xff", true);
  EXPECT_EQ(out, "&apos;\xff");
}

TEST(Text, LineEndsAndXmlText) {
  // The line ends after a and c are pairs and lose their CR; the CR after b and the one at the end
  // have no LF after them.
  EXPECT_EQ(normalise_line_ends("a\r\nb\rc\r\n\r"), "a\nb\rc\n\r");
  EXPECT_EQ(escape_xml_text("\"q\" 'a' <&>"), "\"q\" 'a' &lt;&amp;&gt;");
}

TEST(Text, ShellQuote) {
  // The last row gives its length, 3, so that the view reaches past the NUL.
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  } cases[] = {
      {"exec", "exec"},
      {"/opt/norv/bin/norv", "/opt/norv/bin/norv"},
      {"/Users/a b/norv", "'/Users/a b/norv'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {std::string_view("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dovek_text
