#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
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
      // Runs of ASCII longer than a word, with a fault or a character across the word's end.
      {"abcdefgh\xFFijklmnop", "abcdefgh\xEF\xBF\xBDijklmnop"},
      {"abcdefg\xC3\xA9hijklmnopq", "abcdefg\xC3\xA9hijklmnopq"},
      {"abcdefghijklmno\xE2\x82", "abcdefghijklmno\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    // The valid prefix ends where the first replacement begins.
    const size_t valid = static_cast<size_t>(
        std::mismatch(c.bytes.begin(), c.bytes.end(), c.text.begin(), c.text.end()).first - c.bytes.begin());
    EXPECT_EQ(valid_utf8_prefix(c.bytes), valid) << c.bytes;
  }
}

// ASCII is checked many bytes at a time and the last few as the text's last word: a fault, a
// character or a cut-off character reads the same at every offset of texts up to a few words long.
TEST(ValidUtf8Prefix, SeesEveryOffsetOfShortTexts) {
  for (size_t n = 0; n <= 40; ++n) {
    const std::string ascii(n, 'a');
    EXPECT_EQ(valid_utf8_prefix(ascii), n);
    for (size_t at = 0; at <= n; ++at) {
      std::string faulty = ascii, accented = ascii, cut = ascii.substr(0, at);
      faulty.insert(at, "\xFF");
      accented.insert(at, "\xC3\xA9");
      cut += "\xE2\x82";
      EXPECT_EQ(valid_utf8_prefix(faulty), at) << n << " at " << at;
      EXPECT_EQ(valid_utf8_prefix(accented), n + 2) << n << " at " << at;
      EXPECT_EQ(valid_utf8_prefix(cut), at) << n << " at " << at;
    }
  }
}

TEST(Decode, GivesTheCharacterAndItsLength) {
  struct Case {
    std::string bytes;
    char32_t c;
    size_t len;
    bool well_formed, truncated;
  };
  const Case cases[] = {
      {"a", U'a', 1, true, false},
      {"\xC3\xA9", 0xE9, 2, true, false},
      {"\xE2\x80\x8B", 0x200B, 3, true, false},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true, false},
      {"\xEF\xBF\xBD", kReplacement, 3, true, false},  // U+FFFD itself
      {"\xE2\x80", kReplacement, 2, false, true},
      {"\xE2\x80x", kReplacement, 2, false, false},
      {"\xE0\x80", kReplacement, 1, false, false},  // over-long: E0 takes A0-BF next
      {"\xC1", kReplacement, 1, false, false},      // no character starts with C1, cut or not
      {"\xFF", kReplacement, 1, false, false},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.c, c.c) << c.bytes;
    EXPECT_EQ(d.len, c.len) << c.bytes;
    EXPECT_EQ(d.well_formed, c.well_formed) << c.bytes;
    EXPECT_EQ(d.truncated, c.truncated) << c.bytes;
  }
}

TEST(CharCount, CountsIllFormedBytesOneEachOrByTheirStarts) {
  struct Case {
    std::string bytes;
    size_t chars, starts;
  };
  const Case cases[] = {
      {"", 0, 0},          {"a\xC3\xA9\xF0\x9F\x98\x80", 3, 3},
      {"a\xE2\x82", 3, 2},  // a cut character: two bytes, one start
      {"\x80\x80", 2, 0},  {"\xFF", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(char_count(c.bytes), c.chars) << c.bytes;
    EXPECT_EQ(count_char_starts(c.bytes), c.starts) << c.bytes;
  }
}

TEST(CharBoundary, FloorAndCeilStepOverContinuationBytes) {
  // "a" U+00E9 U+20AC "b": boundaries at 0, 1, 3, 6, 7.
  const std::string s =
      "a\xC3\xA9\xE2\x82\xAC"
      "b";
  struct Case {
    size_t i, floor, ceil;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 1}, {2, 1, 3}, {3, 3, 3}, {4, 3, 6}, {5, 3, 6}, {6, 6, 6}, {7, 7, 7}, {99, 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_char_boundary(s, c.i), c.floor) << c.i;
    EXPECT_EQ(ceil_char_boundary(s, c.i), c.ceil) << c.i;
    EXPECT_EQ(is_char_boundary(s, c.i), c.floor == c.ceil) << c.i;
    EXPECT_EQ(utf8_prefix(s, c.i), s.substr(0, c.floor)) << c.i;
  }
  // Stray continuation bytes belong to the character before them; at the start there is none.
  EXPECT_EQ(floor_char_boundary("a\x80\x80", 2), 0u);
  EXPECT_EQ(floor_char_boundary("\x80\x80", 1), 0u);
  EXPECT_EQ(ceil_char_boundary("\x80\x80", 0), 2u);
}

TEST(PartialCharAtEnd, CountsTheBytesOfACharacterCutByTheEnd) {
  struct Case {
    std::string bytes;
    size_t partial;
  };
  const Case cases[] = {
      {"", 0},
      {"ab", 0},
      {"a\xC3", 1},
      {"a\xC3\xA9", 0},
      {"a\xE2\x82", 2},
      {"a\xF0\x9F\x98", 3},
      {"a\xF0\x9F\x98\x80", 0},
      {"\x80\x80\x80", 0},          // no lead within reach
      {"\xF0\x80\x80\x80\x80", 0},  // four continuation bytes: nothing to hold back
      // Only the lead's high bits count: C0 and F8 open nothing well-formed, and E0 80 is
      // over-long, but each is held back as the start of a longer character.
      {"a\xC0", 1},
      {"a\xF8\x80", 2},
      {"a\xE0\x80", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(partial_char_at_end(c.bytes), c.partial) << c.bytes;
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

TEST(TrimWhiteSpace, TrimEndStripsTheEndOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" a \t\xC2\xA0\xE3\x80\x80\n", " a"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not white space
      {" \t", ""},
      {"a\xC2", "a\xC2"},
      // A stray continuation byte after white space is a non-space of its own.
      {"a \xE2\x80\x80\x80", "a \xE2\x80\x80\x80"},
      {"a\xC2\xC2\xA0", "a\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_end_white_space(c.in), c.out) << c.in;
}

TEST(SpaceSeparator, IsTheZsCategory) {
  for (char32_t c : {0x20, 0xA0, 0x1680, 0x2000, 0x200A, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_space_separator(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {0x09, 0x0A, 0x85, 0x200B, 0x2028, 0x2029, 0xFEFF})
    EXPECT_FALSE(is_space_separator(c)) << static_cast<uint32_t>(c);
}

// A file's first bytes are text only when they are UTF-8 without NUL; a character the read's
// budget split is left out, one the file itself ends inside is not text.
TEST(TextLength, TextOnlyWhenUtf8) {
  struct Case {
    std::string head;
    bool cut;
    std::optional<size_t> length;  // none: not text
  };
  const Case cases[] = {
      {"plain\n", false, 6},
      {"", false, 0},
      {"caf\xc3\xa9", false, 5},
      {"caf\xc3\xa9", true, 5},
      {"caf\xc3", true, 3},              // the budget cut the last character
      {"caf\xc3", false, std::nullopt},  // the file itself ends inside it
      {"x\xe2\x82", true, 1},
      {"x\xc0", true, std::nullopt},  // C0 begins no character: nothing was split
      {"x\xc1", true, std::nullopt},
      {"\xff\xfe"
       "a",
       false, std::nullopt},  // Latin-1 or UTF-16: not a string
      {"\xff\xfe"
       "a",
       true, std::nullopt},
      {std::string("a\0b", 3), false, std::nullopt},
      {std::string("a\0b", 3), true, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dovek_text::text_length(c.head, c.cut), c.length) << testing::PrintToString(c.head);
}

}  // namespace
}  // namespace dovek_text
