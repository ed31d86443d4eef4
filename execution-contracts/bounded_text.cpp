/*
 * Collapses blanks into single spaces in one pass over decoded characters, then trims the ends and
 * applies the length limit.
 */
#include "execution-contracts/bounded_text.h"

#include <algorithm>

#include "text/utf8.h"

namespace dovek_execution_contracts::bounded_text {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> normalize_bounded_text(std::string_view text, size_t max) {
  std::string out;
  // A UTF-8 character takes at most four bytes, so this bounds the accepted text.
  out.reserve(std::min(4 * max, text.size()));
  bool in_blank = false;
  for (size_t i = 0; i < text.size();) {
    // An ill-formed sequence decodes as U+FFFD, neither control nor white space: its bytes stay.
    auto d = dovek_text::decode(text, i);
    if (is_control(d.c) || dovek_text::is_white_space(d.c)) {
      if (!in_blank) out += ' ';
      in_blank = true;
    } else {
      out.append(text.substr(i, d.len));
      in_blank = false;
    }
    i += d.len;
  }
  // Trimming precedes counting, so a tab, "a", two newlines and "b" count as three characters.
  std::string trimmed(dovek_text::trim_white_space(out));
  if (dovek_text::count_char_starts(trimmed) > max) return std::nullopt;
  return trimmed;
}

}  // namespace dovek_execution_contracts::bounded_text
