#pragma once

// Points in time as records carry them: RFC 3339 text with a UTC offset ("2024-05-01T12:30:00.12Z").

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"

namespace dovek_formats {

struct Timestamp {
  int64_t seconds = 0;  // whole seconds since the Unix epoch (the instant, not the local time)
  uint32_t nanos = 0;   // 0 to 999,999,999
  int32_t offset = 0;   // UTC offset in seconds, east positive; kept as it was read

  // The system clock, in UTC.
  static Timestamp now();
  static Timestamp from_unix(int64_t seconds, uint32_t nanos = 0) { return Timestamp{seconds, nanos, 0}; }

  // Whole seconds times 1,000 plus the milliseconds of the fraction.
  int64_t unix_ms() const { return seconds * 1000 + nanos / 1'000'000; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The proleptic Gregorian calendar: days since 1970-01-01 of a date, and back.
struct Civil {
  int64_t year;
  unsigned month, day;  // 1 to 12, 1 to 31
};
// Constant-evaluated where its date is constant, so tables of dates cost nothing at start-up.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<int64_t>(doe) - 719'468;
}
Civil civil_from_days(int64_t days);
bool is_leap(int64_t year);
unsigned days_in_month(int64_t year, unsigned month);

struct TimeError {
  std::string message;
};

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)", the fraction without trailing zeros. Fails for a
// local year outside 0 to 9999, an offset of 24 hours or more, or an offset with seconds.
[[nodiscard]] std::expected<std::string, TimeError> format_rfc3339(const Timestamp& t);

// A strict RFC 3339 date-time with its offset; the errors name the component at fault.
[[nodiscard]] std::expected<Timestamp, TimeError> parse_rfc3339(std::string_view text);

// Records carry a timestamp as its RFC 3339 string. Hand-written: its type error names the
// RFC 3339 form where a checked string would name "a string".
template <>
struct Codec<Timestamp> {
  static void write(Writer& w, const Timestamp& t);
  static void read(In in, Timestamp& out);
};

}  // namespace dovek_formats
