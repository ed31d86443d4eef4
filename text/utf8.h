#pragma once

// UTF-8 text: decoding one character, validating, converting bytes to text lossily, cutting at
// character boundaries, and trimming Unicode white space. Every component decodes through these.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c;
  size_t len;               // bytes taken, at least one
  bool well_formed = true;  // false: `c` is the U+FFFD that stands for `len` ill-formed bytes
  bool truncated = false;   // ill-formed only because the text ends: the start of a longer character
};

// The character at `s[i]` (i < s.size()). An ill-formed sequence gives U+FFFD and the length of
// its maximal subpart: the bytes that start a well-formed sequence before it breaks, or one byte.
Decoded decode(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);
// The length of the longest prefix of `s` that is valid UTF-8.
size_t valid_utf8_prefix(std::string_view s);

// The number of characters, each ill-formed byte counting as one.
size_t char_count(std::string_view s);
// The number of bytes that are not continuation bytes: the character count of valid UTF-8,
// without decoding.
size_t count_char_starts(std::string_view s);

// The first `n` characters of `s`, each ill-formed subpart counting as one.
std::string_view first_chars(std::string_view s, size_t n);

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The seventeen space separators (general category Zs), U+0020 among them.
bool is_space_separator(char32_t c);

// Both ends stripped of Unicode white space; an ill-formed byte counts as a non-space.
std::string_view trim_white_space(std::string_view s);
// The end stripped of Unicode white space; an ill-formed byte counts as a non-space.
std::string_view trim_end_white_space(std::string_view s);

// Character boundaries. Only the continuation bytes (10xxxxxx) are looked at: in ill-formed text
// a stray continuation byte counts as part of the character before it.
constexpr bool is_continuation_byte(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }
// Whether byte offset `i` falls between characters: at or past the end, or before a byte that is
// not a continuation byte.
constexpr bool is_char_boundary(std::string_view s, size_t i) { return i >= s.size() || !is_continuation_byte(s[i]); }
// The last boundary at or before `i`, 0 at worst; s.size() for an `i` at or past the end.
constexpr size_t floor_char_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && is_continuation_byte(s[i])) --i;
  return i;
}
// The first boundary at or after `i`; s.size() for an `i` at or past the end.
constexpr size_t ceil_char_boundary(std::string_view s, size_t i) {
  while (i < s.size() && is_continuation_byte(s[i])) ++i;
  return i < s.size() ? i : s.size();
}
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
constexpr std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_char_boundary(s, max_bytes));
}

// The bytes at the end of `s` that a lead byte opens and that are fewer than the lead announces
// by its high bits alone (110xxxxx two, 1110xxxx three, 11110xxx and above four): a character
// cut off by the end of a buffer. 0 when `s` does not end so. Nothing else is validated.
size_t partial_char_at_end(std::string_view s);

// How much of a file's first bytes `head` reads as text: all of it when it is UTF-8 and holds no
// NUL byte; when `cut` (the file goes on after them), less a character the cut split, when that
// is all that is wrong. None: the bytes are not text. C0 and C1 begin only over-long forms, so
// one of them at the end is not a split character.
std::optional<size_t> text_length(std::string_view head, bool cut);

}  // namespace dovek_text
