/*
 * Picks the media type and charset out of a Content-Type value and turns bytes in a named charset
 * into UTF-8. A missing label or a UTF-8 name goes straight to the lossy UTF-8 reader; other
 * labels are tried with ICU's converter, and a failed conversion falls back to that same reader.
 */
#include "text/charset.h"

#include <array>

#include "dynlib/icu.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_text {

bool content_type_is(std::string_view content_type, std::string_view essence) {
  // Without a semicolon, find gives npos and substr takes the whole value.
  return iequals_ascii(trim_space_and_tab(content_type.substr(0, content_type.find(';'))), essence);
}

std::optional<std::string> content_type_charset(std::string_view content_type) {
  size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    const size_t next = rest.find(';');
    std::string_view param = trim_space_and_tab(rest.substr(0, next));
    // `next` counts from the byte after the semicolon at `at`. This step comes before the
    // `continue` below, which would otherwise read the same parameter for ever.
    at = next == std::string_view::npos ? next : at + 1 + next;
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals_ascii(trim_space_and_tab(param.substr(0, eq)), "charset")) continue;
    std::string_view value = trim_space_and_tab(param.substr(eq + 1));
    // The size check keeps a lone quote from passing as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty charset ends the search, so a later charset parameter is not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::optional<std::string_view> label) {
  if (!label) return lossy_utf8(bytes);
  const std::string name = to_ascii_lower(*label);
  if (name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8") return lossy_utf8(bytes);
  static constexpr std::array<std::string_view, 14> kWindows1252 = {
      "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1",     "l1",     "us-ascii",
      "ascii",      "cp819",     "ibm819",     "csisolatin1",     "iso-ir-100", "cp1252", "x-cp1252"};
  std::string from = name;
  for (std::string_view alias : kWindows1252)
    if (name == alias) from = "windows-1252";
  if (bytes.empty()) return {};
  // Each byte of a single- or multi-byte set becomes at most four bytes of UTF-8.
  std::string out(bytes.size() * 4 + 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      dovek_dynlib::icu().ucnv_convert("UTF-8", from.c_str(), out.data(), static_cast<int32_t>(out.size()),
                                       bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  // A label ICU does not know ends here too; the input is then read afresh, not the partly filled
  // `out`.
  if (U_FAILURE(status) || n < 0) return lossy_utf8(bytes);
  out.resize(static_cast<size_t>(n));
  return lossy_utf8(out);
}

}  // namespace dovek_text
