#include "execution-contracts/bounded_text.h"

#include <unicode/utf8.h>

#include <algorithm>

#include "dynlib/icu.h"

namespace dovek_execution_contracts::bounded_text {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The next character at `i` (invalid bytes come back as themselves, negative, one at a time).
int32_t next(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool is_white_space(char32_t c) { return dovek_dynlib::icu().u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  int32_t begin = n, end = 0;
  while (i < n) {
    int32_t at = i;
    int32_t c = next(text, i);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
      if (begin == n) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

std::optional<std::string> normalize_bounded_text(std::string_view text, size_t max) {
  std::string out;
  out.reserve(std::min(4 * max, text.size()));
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  bool in_blank = false;
  while (i < n) {
    int32_t at = i;
    int32_t c = next(text, i);
    bool blank = c >= 0 && (is_control(static_cast<char32_t>(c)) || is_white_space(static_cast<char32_t>(c)));
    if (blank) {
      if (!in_blank) out += ' ';
      in_blank = true;
    } else {
      out.append(text.substr(at, i - at));
      in_blank = false;
    }
  }
  std::string trimmed(trim_white_space(out));
  if (count_chars(trimmed) > max) return std::nullopt;
  return trimmed;
}

}  // namespace dovek_execution_contracts::bounded_text
