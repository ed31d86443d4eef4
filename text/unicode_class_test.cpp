#include "text/unicode_class.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace dovek_text {
namespace {

TEST(UnicodeClassTest, LettersAndNumbersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'7', U'é', U'ж', U'漢', U'٣', U'Ⅻ', U'½'})
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U' ', U'_', U'/', U'.', U'😀', U'\u0000'})
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
}

TEST(UnicodeClassTest, FullLowerCaseMappings) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Foo BAR-42", "foo bar-42"},
      {"ÉCOLE Straße", "école straße"},
      {"\u0130", "i\u0307"},  // one character becomes two
      {"\u039f\u0394\u039f\u03a3 \u039f\u03a3!", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03c2!"},  // final sigmas
      {"\U00010400", "\U00010428"},                                                          // outside the basic plane
      {"\xff A", "\xff A"},                                                                  // not UTF-8: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.out) << c.in;
}

TEST(UnicodeClassTest, FullUpperCaseMappingsAndNormalFormC) {
  struct Case {
    const char* in;
    const char* upper;
    const char* nfc;
  };
  const Case cases[] = {
      {"skills/a-1", "SKILLS/A-1", "skills/a-1"},
      {"stra\u00dfe.md", "STRASSE.MD", "stra\u00dfe.md"},  // one character becomes two
      {"\ufb01le", "FILE", "\ufb01le"},                    // a ligature splits
      {"e\u0301", "E\u0301", "\u00e9"},                    // a combining accent composes
      {"\U00010428", "\U00010400", "\U00010428"},          // outside the basic plane
      {"\xff a", "\xff a", "\xff a"},                      // not UTF-8: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upper_full(c.in), c.upper) << c.in;
    EXPECT_EQ(nfc(c.in), c.nfc) << c.in;
  }
  EXPECT_EQ(nfc(upper_full(nfc("\u00e9cole"))), nfc(upper_full(nfc("e\u0301cole"))));
}

TEST(UnicodeClassTest, CaseFoldingAndAccentStripping) {
  struct Case {
    char32_t in, folded, stripped;
  };
  const Case cases[] = {
      {U'A', U'a', U'A'},    {U'Ä', U'ä', U'A'}, {U'è', U'è', U'e'}, {U'Ǻ', U'ǻ', U'A'},  // two accents
      {U'Σ', U'σ', U'Σ'},    {U'ς', U'σ', U'ς'}, {U'ß', U'ß', U'ß'},                      // folds to one character only
      {U'æ', U'æ', U'æ'},     // a letter of its own, not an accented one
      {U'가', U'가', U'가'},  // a syllable decomposes into letters, not marks
      {U'क़', U'क़', U'क'},     // a consonant with its nukta
      {U'ொ', U'ொ', U'ொ'},     // a vowel sign made of two signs
      {U'𐐀', U'𐐨', U'𐐀'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fold_case(c.in), c.folded) << static_cast<uint32_t>(c.in);
    EXPECT_EQ(strip_accents(c.in), c.stripped) << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace dovek_text
