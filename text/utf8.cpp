/*
 * Decodes UTF-8 one character at a time, and builds validation, counting, lossy conversion and
 * trimming on that decoder. Loops over text advance by the length decode() reports, which is at
 * least one, so they end on ill-formed input as well. Trimming and cutting return views into the
 * caller's bytes, which must outlive them. No state is kept between calls.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace dovek_text {

Decoded decode(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  // Narrowing the second byte alone is enough to shut out over-long forms, surrogates and values
  // above U+10FFFF; later bytes take the full range.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {.c = kReplacement, .len = 1, .well_formed = false};
  }
  // Keeps the payload bits of the lead byte: five, four or three of them for one, two or three
  // bytes to follow.
  char32_t c = b0 & (0x3F >> need);
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {.c = kReplacement, .len = k, .well_formed = false, .truncated = true};
    unsigned char b = byte(i + k);
    // The byte that breaks the sequence is not counted in the length, so it is decoded afresh: E2
    // 80 "x" gives a length of 2, then "x".
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
      return {.c = kReplacement, .len = k, .well_formed = false};
    // Each byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  return {c, k};
}

bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

size_t valid_utf8_prefix(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const char* const p = s.data();
  const size_t n = s.size();
  auto word_at = [p](size_t at) {
    uint64_t w;
    // A copy rather than a pointer cast, because the offset need not be aligned for a 64-bit read.
    std::memcpy(&w, p + at, sizeof w);
    return w;
  };
  for (size_t i = 0; i < n;) {
    // ASCII sixteen bytes at a time, then eight: most text the program checks is ASCII. Fewer
    // than eight left are looked at as the last eight bytes of the text, when it has eight.
    while (n - i >= 16 && ((word_at(i) | word_at(i + 8)) & kHigh) == 0) i += 16;
    while (n - i >= 8 && (word_at(i) & kHigh) == 0) i += 8;
    if (i == n) break;
    // The last word may overlap bytes already accepted, which does no harm. With 20 ASCII bytes,
    // 16 go in the first step and bytes 12 to 19 are read here. An earlier accented letter in that
    // word only sends the rest through the slower path.
    if (n - i < 8 && n >= 8 && (word_at(n - 8) & kHigh) == 0) return n;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode(s, i);
    if (!d.well_formed) return i;
    i += d.len;
  }
  return n;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decode(s, i);
    // A cut character such as E2 82 is decoded as one piece but adds two.
    n += d.well_formed ? 1 : d.len;
    i += d.len;
  }
  return n;
}

size_t count_char_starts(std::string_view s) {
  size_t n = 0;
  for (char b : s) n += !is_continuation_byte(b);
  return n;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    // A genuine U+FFFD in the input also lands here and comes out as the same three bytes, so
    // well_formed need not be asked.
    if (d.c == kReplacement) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// Expects a character up to U+10FFFF and does not check it. U+00E9 takes two bytes: 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Narrower than is_white_space(): tabs, line breaks and the separators U+2028 and U+2029 are left
// out.
bool is_space_separator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Decoded d = decode(s, begin);
    if (!is_white_space(d.c)) break;
    begin += d.len;
  }
  // The end moves only past a non-space, so inner white space is kept, and text of white space
  // alone yields an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    Decoded d = decode(s, i);
    i += d.len;
    if (!is_white_space(d.c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_end_white_space(std::string_view s) {
  // Backwards, one character at a time: white space is always well-formed and starts with a byte
  // that is not a continuation byte, so this stops where a forward decoding would.
  size_t end = s.size();
  while (end > 0) {
    size_t start = floor_char_boundary(s, end - 1);
    Decoded d = decode(s, start);
    // A length that falls short of `end` means stray bytes follow the character, as in E2 80 80
    // 80; those count as a non-space.
    if (start + d.len != end || !is_white_space(d.c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops at the end of the text when it has fewer than `n` characters.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).len;
  return s.substr(0, i);
}

size_t partial_char_at_end(std::string_view s) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    auto lead = static_cast<unsigned char>(s[s.size() - n]);
    // Four continuation bytes in a row are not skipped: the fourth falls through, announces 1 and
    // gives 0.
    if (n < 4 && is_continuation_byte(static_cast<char>(lead))) continue;
    size_t announced = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // For "a" E2 82 the lead is found at n = 2 and announces three bytes, so 2 are held back.
    return announced > n ? n : 0;
  }
  return 0;
}

std::optional<size_t> text_length(std::string_view head, bool cut) {
  // NUL is valid UTF-8, so the check below would let it pass.
  if (head.find('\0') != std::string_view::npos) return std::nullopt;
  size_t n = head.size();
  if (cut && !head.ends_with('\xC0') && !head.ends_with('\xC1')) n -= partial_char_at_end(head);
  // Only the split character is excused; a fault earlier in `head` still gives none. "caf" C3 with
  // `cut` checks "caf" and returns 3.
  if (!is_valid_utf8(head.substr(0, n))) return std::nullopt;
  return n;
}

}  // namespace dovek_text
