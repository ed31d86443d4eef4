/*
 * Answers questions about single characters and maps the case, accents and normal form of UTF-8
 * text with ICU, reached through dovek_dynlib::icu(). ICU's string calls work on UTF-16, so text
 * is decoded, widened, transformed and encoded back as UTF-8. The functions for whole strings
 * settle ASCII text first, without ICU, then check validity before they decode. When ICU reports a
 * failure, a string or character comes back unchanged, so callers see no error.
 */
#include "text/unicode_class.h"

#include <algorithm>
#include <optional>

#include "dynlib/icu.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_text {

bool is_alphanumeric(char32_t c) {
  const auto& icu = dovek_dynlib::icu();
  auto cp = static_cast<UChar32>(c);
  // The Alphabetic property also covers vowel signs and Roman numerals such as "Ⅻ"; the category
  // test below is what adds "7" and "½".
  if (icu.u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = icu.u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string upper_first(std::string_view text) {
  // The empty check keeps decode() inside the text, and validity guarantees that first.len spans
  // one whole character.
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  const auto first = decode(text, 0);
  UChar in[2];
  int32_t in_len = 0;
  if (first.c >= 0x10000) {
    // Splits a character outside the basic plane into a surrogate pair: U+10428 gives v = 0x428,
    // hence 0xD801 and 0xDC28.
    const char32_t v = first.c - 0x10000;
    in[0] = static_cast<UChar>(0xD800 + (v >> 10));
    in[1] = static_cast<UChar>(0xDC00 + (v & 0x3FF));
    in_len = 2;
  } else {
    in[0] = static_cast<UChar>(first.c);
    in_len = 1;
  }
  // No mapping is longer than three characters; the room is for surrogate pairs.
  UChar out[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = dovek_dynlib::icu().u_strToUpper(out, 16, in, in_len, "", &status);
  // A result that fills the buffer exactly has no terminator, which ICU reports as a warning, not
  // a failure; only n units are read, so none is needed.
  if (U_FAILURE(status) || n > 16) return std::string(text);
  std::string result;
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = out[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      // Joins a pair again before encoding, since each half alone would become three bytes: 0xD801
      // and 0xDC28 give 0x10000 + 0x400 + 0x28 = U+10428.
      c = 0x10000 + ((c - 0xD800) << 10) + (out[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(result, c);
  }
  result.append(text.substr(first.len));
  return result;
}

namespace {

// Expects valid UTF-8, which the callers check first; ill-formed bytes would turn into U+FFFD and
// be lost.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-8 never has fewer bytes than UTF-16 has units (four bytes make two units), so this reserve
  // is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto d = decode(text, i);
    i += d.len;
    if (d.c >= 0x10000) {
      const char32_t v = d.c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.c));
    }
  }
  return out;
}

std::string from_utf16(const char16_t* units, int32_t n) {
  std::string out;
  // Only a starting size: one unit can take up to three bytes, and the string grows as needed.
  out.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// Runs an ICU string transform that writes into a buffer and reports the size it needs: mappings
// may grow the text (case mappings up to three units a unit), so one retry with the size asked.
template <class F>
std::optional<std::string> transform_utf16(std::string_view text, F&& f) {
  const std::u16string in = to_utf16(text);
  // The spare units let short texts grow without a second call: ten "ß" upper-cased need 20 units
  // and have 26, while twenty need 40, have 36 and take the retry.
  std::u16string out(in.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = f(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), u'\0');
    // ICU functions return at once when the status passed in is already a failure, so it must be
    // cleared before the retry.
    status = U_ZERO_ERROR;
    n = f(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
          reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  return from_utf16(out.data(), n);
}

// True for empty text too, so that never reaches ICU.
bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// The text goes to ICU in one piece because a mapping can depend on its neighbours: "Σ" becomes
// "ς" only at the end of a word.
std::string lower_full(std::string_view text) {
  if (all_ascii(text)) return to_ascii_lower(text);
  if (!is_valid_utf8(text)) return std::string(text);
  const auto lower = dovek_dynlib::icu().u_strToLower;
  auto out = transform_utf16(text, [&](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
    return lower(dst, cap, src, len, "", status);
  });
  return out ? std::move(*out) : std::string(text);
}

// The result may be longer than the input: "straße" has six units and "STRASSE" seven.
std::string upper_full(std::string_view text) {
  if (all_ascii(text)) return to_ascii_upper(text);
  if (!is_valid_utf8(text)) return std::string(text);
  const auto upper = dovek_dynlib::icu().u_strToUpper;
  auto out = transform_utf16(text, [&](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
    return upper(dst, cap, src, len, "", status);
  });
  return out ? std::move(*out) : std::string(text);
}

char32_t fold_case(char32_t c) {
  // The narrowing to char loses nothing below 0x80, and ASCII is spared the ICU call.
  if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  return static_cast<char32_t>(dovek_dynlib::icu().u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

char32_t strip_accents(char32_t c) {
  if (c < 0x80) return c;
  const auto& icu = dovek_dynlib::icu();
  UErrorCode status = U_ZERO_ERROR;
  // The normalizer is a shared instance that ICU owns, so it must not be closed here.
  const UNormalizer2* form = icu.unorm2_getNFDInstance(&status);
  if (U_FAILURE(status)) return c;
  // No canonical decomposition is longer than four characters.
  UChar units[16];
  const int32_t n = icu.unorm2_getDecomposition(form, static_cast<UChar32>(c), units, 16, &status);
  // A negative length means that the character has no decomposition, as with "æ", so it is its own
  // answer.
  if (U_FAILURE(status) || n <= 0) return c;
  auto is_mark = [&](UChar32 m) {
    const auto type = icu.u_charType(m);
    return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
  };
  std::optional<UChar32> base;
  for (int32_t i = 0; i < n; ++i) {
    UChar32 unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < n) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    // The first character is kept and the rest must be marks. "Ǻ" gives "A" and two marks, hence
    // "A"; "가" gives two letters, so it stays whole.
    if (!base) base = unit;
    else if (!is_mark(unit)) return c;
  }
  // A decomposition into marks alone (a vowel sign into two) has no letter to keep.
  if (!base || is_mark(*base)) return c;
  return static_cast<char32_t>(*base);
}

std::string nfc(std::string_view text) {
  // ASCII is its own normal form, as are the paths and names this mostly sees.
  if (all_ascii(text) || !is_valid_utf8(text)) return std::string(text);
  const auto& icu = dovek_dynlib::icu();
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* form = icu.unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::string(text);
  auto out = transform_utf16(text, [&](UChar* dst, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
    // ICU takes the source before the destination here, the reverse of the case mappings, so the
    // lambda puts the arguments in order.
    return icu.unorm2_normalize(form, src, len, dst, cap, st);
  });
  return out ? std::move(*out) : std::string(text);
}

}  // namespace dovek_text
