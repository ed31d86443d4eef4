#pragma once

// Unicode character classes beyond white space, and case mappings.

#include <string>
#include <string_view>

namespace dovek_text {

// Alphabetic or numeric (general categories Nd, Nl and No).
bool is_alphanumeric(char32_t c);

// `text` with its first character replaced by its full upper-case mapping (which may be several
// characters, as "SS" for "ß"); the rest unchanged. Text that is not UTF-8 is returned as it is.
std::string upper_first(std::string_view text);

// `text` with every character replaced by its full lower-case mapping ("İ" becomes "i̇", a final
// "Σ" becomes "ς"). Text that is not UTF-8 is returned as it is.
std::string lower_full(std::string_view text);

// `text` with every character replaced by its full upper-case mapping (root locale: "ß" becomes
// "SS", "ﬁ" "FI"). Text that is not UTF-8 is returned as it is.
std::string upper_full(std::string_view text);

// `c` as caseless matching compares it: its simple case folding ("Ä" and "ä" are both "ä", "Σ"
// and "ς" both "σ"); one character stays one.
char32_t fold_case(char32_t c);

// `c` without its accents: the character its canonical decomposition starts with when the rest
// are combining marks ("è" is "e", "Ǻ" is "A"); any other character is itself ("ß", "æ", "漢").
char32_t strip_accents(char32_t c);

// `text` in Unicode Normalization Form C. Text that is not UTF-8 is returned as it is.
std::string nfc(std::string_view text);

}  // namespace dovek_text
