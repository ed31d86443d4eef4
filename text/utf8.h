#pragma once

// UTF-8 text: decoding one character, validating, converting bytes to text lossily, and
// trimming Unicode white space. Every component decodes through these.

#include <cstddef>
#include <string>
#include <string_view>

namespace dovek_text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c;
  size_t len;  // bytes taken, at least one
};

// The character at `s[i]` (i < s.size()). An ill-formed sequence gives U+FFFD and the length of
// its maximal subpart: the bytes that start a well-formed sequence before it breaks, or one byte.
Decoded decode(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// The first `n` characters of `s`, each ill-formed subpart counting as one.
std::string_view first_chars(std::string_view s, size_t n);

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Both ends stripped of Unicode white space; an ill-formed byte counts as a non-space.
std::string_view trim_white_space(std::string_view s);

}  // namespace dovek_text
