/*
 * Turns text into whole seconds: check the encoding, trim, read the leading digits, then scale by
 * the unit. The first check that fails supplies the message, so their order decides what the user
 * reads.
 */
#include "dovek-cli/duration.h"

#include <charconv>

#include "text/utf8.h"

namespace velmora {

std::expected<uint64_t, std::string> parse_duration(std::string_view text) {
  if (!dovek_text::is_valid_utf8(text)) return std::unexpected("invalid UTF-8 was detected");
  std::string_view s = dovek_text::trim_white_space(text);
  if (s.empty()) return std::unexpected("duration must not be empty");
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  uint64_t n = 0;
  // With the digits already scanned, from_chars can fail only on overflow, as with
  // 99999999999999999999.
  if (digits == 0 || std::from_chars(s.data(), s.data() + digits, n).ec != std::errc{})
    return std::unexpected("duration must start with a positive integer");
  if (n == 0) return std::unexpected("duration must be greater than zero");
  // Nothing is trimmed here, so "5 s" leaves " s" and is refused.
  std::string_view unit = s.substr(digits);
  uint64_t scale = 0;
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs") scale = 1;
  else if (unit == "m" || unit == "min" || unit == "mins") scale = 60;
  else if (unit == "h" || unit == "hr" || unit == "hrs") scale = 3600;
  else return std::unexpected("duration unit must be s, m, or h");
  uint64_t out = 0;
  if (__builtin_mul_overflow(n, scale, &out)) return std::unexpected("duration is too large");
  return out;
}

}  // namespace velmora
