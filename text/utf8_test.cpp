#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace dovek_text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string bytes, text;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one replacement.
      {"a\xE2\x82"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Over-long forms, surrogates and values above U+10FFFF break at their first byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

TEST(Decode, GivesTheCharacterAndItsLength) {
  struct Case {
    std::string bytes;
    char32_t c;
    size_t len;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x80\x8B", 0x200B, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xE2\x80", kReplacement, 2},
      {"\xFF", kReplacement, 1},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.c, c.c) << c.bytes;
    EXPECT_EQ(d.len, c.len) << c.bytes;
  }
}

TEST(TrimWhiteSpace, StripsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0"
                             "a b\xE3\x80\x80\n"),
            "a b");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not white space
  EXPECT_EQ(trim_white_space("\xC2 \xC2"), "\xC2 \xC2");
  EXPECT_EQ(trim_white_space("  "), "");
}

}  // namespace
}  // namespace dovek_text
