/*
 * Converts between instants with a UTC offset and RFC 3339 text, and plugs both directions into
 * the record codec. Writing adds the offset to get local time, splits that into days and second of
 * day, and turns the days into a date; reading goes the other way and subtracts the offset.
 * Parsing is one pass from left to right, so the first component that fails decides the error
 * message.
 */
#include "formats/time.h"

#include "formats/record.h"
#include "text/ascii.h"

#include <chrono>

namespace dovek_formats {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Rounds towards minus infinity where / rounds towards zero. Second -1 is then day -1 at second
// 86,399, or 23:59:59; plain division would give day 0 and a negative time of day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Fills from the last digit back, so short values get leading zeros. v must not be negative, and
// width must fit buf.
void put_digits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

[[nodiscard]] TimeError component(std::string_view name) {
  return {"the '" + std::string(name) + "' component could not be parsed"};
}
[[nodiscard]] TimeError bad_literal() { return {"a character literal was not valid"}; }

// The position moves only when a read succeeds, so a caller can try '+' and then '-' at the same
// place. It never passes the end, which keeps the unsigned subtraction in digits from wrapping.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  // Exactly n ASCII digits.
  bool digits(int n, unsigned& out) {
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool literal_ci(char letter) {
    if (pos_ < s_.size() && dovek_text::ascii_lower(s_[pos_]) == dovek_text::ascii_lower(letter)) return ++pos_, true;
    return false;
  }
  bool digit(unsigned& out) {
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
      return out = static_cast<unsigned>(s_[pos_++] - '0'), true;
    return false;
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Counts from 1 March of year 0 in eras of 400 years, 146,097 days each, which puts the leap day
// last in a counted year. Day 11,016 gives era 4 and doe 146,096, then yoe 399, doy 365 and mp 11,
// which is 29 February. January and February belong to the next calendar year, so 1999 becomes
// 2000.
Civil civil_from_days(int64_t z) {
  z += 719'468;
  const int64_t era = floor_div(z, 146'097);
  const unsigned doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m indexes the table, so it must be 1 to 12; parse_rfc3339 checks the month before it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

Timestamp Timestamp::now() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Flooring keeps the nanosecond remainder from going negative when the clock is set before 1970.
  const int64_t secs = floor_div(ns, 1'000'000'000);
  return Timestamp{secs, static_cast<uint32_t>(ns - secs * 1'000'000'000), 0};
}

std::expected<std::string, TimeError> format_rfc3339(const Timestamp& t) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floor_div(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999)
    return std::unexpected(TimeError{"The year component cannot be formatted into the requested format."});
  const int32_t abs_offset = t.offset < 0 ? -t.offset : t.offset;
  if (abs_offset / 3600 > 23)
    return std::unexpected(TimeError{"The offset_hour component cannot be formatted into the requested format."});
  if (abs_offset % 60 != 0)
    return std::unexpected(TimeError{"The offset_second component cannot be formatted into the requested format."});

  std::string out;
  out.reserve(35);
  put_digits(out, c.year, 4);
  out += '-';
  put_digits(out, c.month, 2);
  out += '-';
  put_digits(out, c.day, 2);
  out += 'T';
  put_digits(out, sod / 3600, 2);
  out += ':';
  put_digits(out, sod / 60 % 60, 2);
  out += ':';
  put_digits(out, sod % 60, 2);
  if (t.nanos != 0) {
    out += '.';
    // Each trailing zero dropped takes one from the width: 120,000,000 becomes 12 at width 2 and
    // prints ".12", while 1 keeps width 9. The loop would not end on 0, hence the test above.
    uint32_t n = t.nanos;
    int width = 9;
    while (n % 10 == 0) n /= 10, --width;
    put_digits(out, n, width);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    out += t.offset < 0 ? '-' : '+';
    put_digits(out, abs_offset / 3600, 2);
    out += ':';
    put_digits(out, abs_offset / 60 % 60, 2);
  }
  return out;
}

std::expected<Timestamp, TimeError> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year)) return std::unexpected(component("year"));
  if (!in.literal('-')) return std::unexpected(bad_literal());
  if (!in.digits(2, month) || month < 1 || month > 12) return std::unexpected(component("month"));
  if (!in.literal('-')) return std::unexpected(bad_literal());
  if (!in.digits(2, day) || day < 1 || day > days_in_month(year, month)) return std::unexpected(component("day"));
  if (!in.literal_ci('T')) return std::unexpected(bad_literal());
  if (!in.digits(2, hour) || hour > 23) return std::unexpected(component("hour"));
  if (!in.literal(':')) return std::unexpected(bad_literal());
  if (!in.digits(2, minute) || minute > 59) return std::unexpected(component("minute"));
  if (!in.literal(':')) return std::unexpected(bad_literal());
  if (!in.digits(2, second) || second > 60) return std::unexpected(component("second"));

  uint32_t nanos = 0;
  if (in.literal('.')) {
    unsigned d;
    if (!in.digit(d)) return std::unexpected(component("subsecond"));
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before. At the
    // tenth digit scale reaches 0.
    uint32_t scale = 100'000'000;
    nanos = d * scale;
    // Digits past the ninth are read and dropped.
    while (in.digit(d)) {
      scale /= 10;
      nanos += d * scale;
    }
  }

  int32_t offset = 0;
  if (!in.literal_ci('Z')) {
    int sign = 0;
    if (in.literal('+')) sign = 1;
    else if (in.literal('-')) sign = -1;
    else return std::unexpected(component("offset hour"));
    unsigned oh, om;
    if (!in.digits(2, oh) || oh > 23) return std::unexpected(component("offset hour"));
    if (!in.literal(':')) return std::unexpected(bad_literal());
    if (!in.digits(2, om) || om > 59) return std::unexpected(component("offset minute"));
    offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
  }
  if (!in.at_end()) return std::unexpected(TimeError{"unexpected trailing characters; the end of input was expected"});

  // A leap second stands for the last representable moment before it, and only where one can
  // occur: at 23:59:60 UTC on the last day of a month.
  bool leap = second == 60;
  if (leap) {
    second = 59;
    nanos = 999'999'999;
  }
  const int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  Timestamp t{local - offset, nanos, offset};
  // The check is made in UTC, after the offset is applied: 2017-01-01T00:59:60+01:00 falls on 31
  // December and passes. second is already 59, so the day's last second, 86,399, is the one to
  // match.
  if (leap) {
    const int64_t utc_days = floor_div(t.seconds, kSecondsPerDay);
    const Civil c = civil_from_days(utc_days);
    if (t.seconds - utc_days * kSecondsPerDay != kSecondsPerDay - 1 || c.day != days_in_month(c.year, c.month)) {
      return std::unexpected(component("second"));
    }
  }
  return t;
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& t) {
  auto text = format_rfc3339(t);
  if (!text) throw WriteFailure(std::move(text.error().message));
  w.string(*text);
}

void Codec<Timestamp>::read(In in, Timestamp& out) {
  auto t = parse_rfc3339(in.get_str("an RFC3339-formatted `OffsetDateTime`"));
  // The parser's message becomes the read error unchanged. fail has to leave this function, as the
  // next line dereferences t.
  if (!t) in.fail(std::move(t.error().message));
  out = *t;
}

}  // namespace dovek_formats
