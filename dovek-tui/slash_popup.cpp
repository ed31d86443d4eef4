/*
 * Makes a readable title from a name with "-" or "_" between its words. title_words cuts the name
 * and capital_of raises the first character of a word, going to ICU for characters outside ASCII.
 * ICU works in UTF-16, so such a character is turned into UTF-16 and its upper case back into
 * UTF-8.
 */
#include "dovek-tui/slash_popup.h"

#include <vector>

#include "dynlib/icu.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_tui::slash_popup {

namespace {

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // A surrogate pair carries the value less 0x10000 in two halves of ten bits: U+10428 becomes
    // D801 DC28.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

// The full upper case of one character; ASCII without ICU.
std::string capital_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(dovek_text::ascii_upper(static_cast<char>(c)));
    return out;
  }
  std::u16string in;
  append_utf16(in, c);
  char16_t buf[8];
  UErrorCode status = U_ZERO_ERROR;
  // The result may be longer than the input: "ß" gives "SS" and n is 2.
  const int32_t n = dovek_dynlib::icu().u_strToUpper(buf, 8, in.data(), static_cast<int32_t>(in.size()), "", &status);
  // On an error or a result too long for buf the character is kept unchanged.
  if (U_FAILURE(status) || n > 8) {
    dovek_text::append_utf8(out, c);
    return out;
  }
  for (int32_t i = 0; i < n; ++i) {
    char32_t u = buf[i];
    // Joins a surrogate pair and steps over its second half: D801 DC00 gives U+10400.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) u = 0x10000 + ((u - 0xD800) << 10) + (buf[++i] - 0xDC00);
    dovek_text::append_utf8(out, u);
  }
  return out;
}

}  // namespace

std::string title_words(std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t cut = name.find_first_of("-_", pos);
    std::string_view piece = name.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    // Empty pieces are skipped, so "a--b" reads "A B" and "_lead" reads "Lead".
    if (!piece.empty()) {
      if (!out.empty()) out.push_back(' ');
      auto first = dovek_text::decode(piece, 0);
      // Bytes that are no valid UTF-8 are copied as they stand; the rest of the word keeps its
      // case.
      out += first.well_formed ? capital_of(first.c) : std::string(piece.substr(0, first.len));
      out.append(piece.substr(first.len));
    }
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
  return out;
}

}  // namespace dovek_tui::slash_popup
