/*
 * Table tests that compare the three debug forms with expected literals. The non-ASCII input and
 * output are spelled as UTF-8 byte escapes, so what is tested does not depend on how an editor
 * shows it. The forms differ in which quotes they escape and in whether printable characters
 * outside ASCII survive.
 */
#include "text/debug.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_text {
namespace {

TEST(DebugQuoted, EscapesWhatWouldNotShowAsItself) {
  struct Case {
    std::string text, quoted;
  };
  // The row of tab, CR, LF and NUL gives its length, 4, since a std::string built from the bare
  // literal would stop at the NUL. In the row after it, C2 85 decodes to U+0085 and is escaped,
  // while the apostrophe and é stay.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"\x01\x7F\xC2\x85'\xC3\xA9", "\"\\u{1}\\u{7f}\\u{85}'\xC3\xA9\""},
      {"a b", "\"a b\""},
      {"\xC2\xA0", "\"\\u{a0}\""},        // no-break space
      {"e\xCC\x81", "\"e\\u{301}\""},     // combining acute accent
      {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero width space
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{2028}\\u{2029}\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},             // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},          // CJK
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},             // format character
      {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},       // unassigned
      {"a\xFF", "\"a\xEF\xBF\xBD\""},                // ill-formed bytes show as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.quoted) << c.text;
}

TEST(CharLiteral, EscapesItsOwnQuoteButNotTheOther) {
  EXPECT_EQ(char_literal(U'\''), "'\\''");
  EXPECT_EQ(char_literal(U'"'), "'\"'");
  EXPECT_EQ(char_literal(0x301), "'\\u{301}'");
  EXPECT_EQ(char_literal(0xE9), "'\xC3\xA9'");
}

TEST(EscapeDefault, KeepsARecordOnOneLineInPrintableAscii) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"acme/kit-1.0", "acme/kit-1.0"},
      {"a\tb\r\nc", "a\\tb\\r\\nc"},
      {"\\'\"", "\\\\\\'\\\""},
      {std::string("\0\x7f", 2), "\\u{0}\\u{7f}"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\\u{e9}\\u{1f600}"},  // printable outside ASCII too
      {"a\xFF", "a\\u{fffd}"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_default(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace dovek_text
