/*
 * Turns five-field cron text into bit masks and searches them for the next firing minute.
 * CronSchedule::from_str splits the text into words, runs parse_field on them from left to right
 * and ends with has_possible_date, so a schedule it returns has some date to fire on. next_after
 * then walks local minutes against those masks, jumping over months, days and hours that are not
 * selected. The two halves meet in CronField: parsing sets the bits, and the search reads them
 * through selects and unrestricted.
 */
#include "cron/schedule.h"

#include <array>
#include <vector>

#include "text/utf8.h"

namespace dovek_cron::schedule {

namespace {

struct FieldSpec {
  std::string_view name;
  uint8_t min, max;
};
// The index is the word's position in the expression, so this order, kDayOfWeek and the pointer
// array in from_str have to change together. Both bounds are inclusive.
constexpr std::array<FieldSpec, 5> kFields = {{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day-of-month", 1, 31},
    {"month", 1, 12},
    {"day-of-week", 0, 6},
}};
constexpr size_t kDayOfWeek = 4;

// The minutes of nine leap years: a schedule that can fire at all fires within them.
constexpr int64_t kSearchMinutes = 4'743'360;
constexpr int64_t kMinutesPerDay = 1440;
// Local times of years -9999 to 9999, in minutes since 1970.
constexpr int64_t kFirstMinute = dovek_formats::days_from_civil(-9999, 1, 1) * kMinutesPerDay;
// Exclusive: this is the first minute of year 10000.
constexpr int64_t kEndMinute = dovek_formats::days_from_civil(10000, 1, 1) * kMinutesPerDay;

// Rounds toward negative infinity, where C++ division rounds toward zero. For times before 1970
// this matters: floor_div(-30, 60) is -1, while -30 / 60 is 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The returned views point into s, so the text behind s must outlive them. Empty or all-space
// input gives an empty vector.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto d = dovek_text::decode(s, i);
    // Ill-formed bytes count as part of a word, so they reach the field parser and are refused
    // there instead of silently separating words.
    const bool space = d.well_formed && dovek_text::is_white_space(d.c);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// One optional '+', then one or more ASCII digits, at most 255.
std::optional<uint8_t> parse_u8(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps v at 2559 or less, so a long run of digits cannot overflow.
    // Leading zeros pass: "007" is 7.
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

[[nodiscard]] std::expected<uint8_t, ScheduleError> parse_value(std::string_view text, size_t index) {
  const FieldSpec& f = kFields[index];
  // The comparison is on the text, not the number: "07" goes on to parse_u8, yields 7 and is
  // refused as above the maximum of 6.
  if (index == kDayOfWeek && text == "7") return 0;
  auto v = parse_u8(text);
  if (!v) return std::unexpected(ScheduleError::invalid_field(std::string(text), f.name, "expected a number"));
  if (*v < f.min || *v > f.max) return std::unexpected(ScheduleError::out_of_range(f.name, *v, f.min, f.max));
  return *v;
}

// Reads a comma-separated list and merges its items into one mask, so duplicates and overlaps are
// harmless. The first bad item ends the parse with its error.
[[nodiscard]] std::expected<CronField, ScheduleError> parse_field(std::string_view text, size_t index) {
  const FieldSpec& f = kFields[index];
  CronField field{.bits = 0, .min = f.min, .max = f.max};
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty())
      return std::unexpected(ScheduleError::invalid_field(std::string(text), f.name, "empty list item"));

    const size_t slash = item.find('/');
    // Without a slash, slash is npos and base is the whole item.
    const std::string_view base = item.substr(0, slash);
    uint8_t step = 1;
    if (slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      if (step_text.find('/') != std::string_view::npos)
        return std::unexpected(ScheduleError::invalid_field(std::string(item), f.name, "too many step separators"));
      auto s = parse_u8(step_text);
      if (!s) return std::unexpected(ScheduleError::invalid_field(std::string(item), f.name, "invalid step"));
      if (*s == 0)
        return std::unexpected(
            ScheduleError::invalid_field(std::string(item), f.name, "step must be greater than zero"));
      step = *s;
    }

    // A single value keeps start equal to end even with a step, so "5/15" selects 5 alone and does
    // not run on to the field's maximum.
    unsigned start = 0, end = 0;
    if (base == "*") {
      start = f.min;
      end = f.max;
    } else if (const size_t dash = base.find('-'); dash != std::string_view::npos) {
      const std::string_view start_text = base.substr(0, dash), end_text = base.substr(dash + 1);
      // Handled before parse_value, which would turn the 7 into 0 and let "7-5" through as 0-5.
      if (index == kDayOfWeek && start_text == "7") {
        // 7 is Sunday only as a range of its own.
        if (end_text != "7")
          return std::unexpected(
              ScheduleError::invalid_field(std::string(base), f.name, "range start is greater than range end"));
        start = end = 0;
      } else {
        auto s = parse_value(start_text, index);
        if (!s) return std::unexpected(std::move(s.error()));
        start = *s;
        // The end stays 7 here so that "5-7" is still an ascending range; the loop below folds 7
        // onto bit 0, which gives 5, 6 and 0.
        if (index == kDayOfWeek && end_text == "7") {
          end = 7;
        } else {
          auto e = parse_value(end_text, index);
          if (!e) return std::unexpected(std::move(e.error()));
          end = *e;
        }
      }
    } else {
      auto v = parse_value(base, index);
      if (!v) return std::unexpected(std::move(v.error()));
      start = end = *v;
    }
    if (end < start)
      return std::unexpected(
          ScheduleError::invalid_field(std::string(item), f.name, "range start is greater than range end"));
    // v is wider than the 8-bit step, so adding a step of 255 passes the end instead of wrapping
    // round. With "0-59/255" v goes from 0 to 255 and the loop stops after one value.
    for (unsigned v = start; v <= end && v <= 255; v += step)
      field.bits |= uint64_t{1} << (index == kDayOfWeek && v == 7 ? 0 : v);

    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return field;
}

// Day of month can rule out every date only when it is restricted and day of week is not;
// otherwise a weekday match, or any day at all, is enough.
bool has_possible_date(const CronField& day_of_month, const CronField& month, const CronField& day_of_week) {
  if (!day_of_week.unrestricted() || day_of_month.unrestricted()) return true;
  // February counts 29 days: such a schedule fires in leap years.
  static constexpr unsigned kLongest[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For "31" in months 2 and 4, the loops stop at 29 and 30 without a match, and the result is
  // false.
  for (unsigned m = 1; m <= 12; ++m) {
    if (!month.selects(m)) continue;
    for (unsigned d = 1; d <= kLongest[m - 1]; ++d)
      if (day_of_month.selects(d)) return true;
  }
  return false;
}

}  // namespace

// Looks at the mask and not the text, so a weekday field of "1-7" counts as unrestricted just as
// "*" does. next_after and has_possible_date both rely on this to decide whether a day field takes
// part.
bool CronField::unrestricted() const {
  for (unsigned v = min; v <= max; ++v)
    if (!selects(v)) return false;
  return true;
}

ScheduleError ScheduleError::field_count(size_t found) {
  return {Kind::FieldCount, "cron schedule must have exactly 5 fields; got " + std::to_string(found)};
}

// The text is whichever piece the caller found at fault: the whole field, one list item, or one
// side of a range.
ScheduleError ScheduleError::invalid_field(std::string text, std::string_view field, std::string_view reason) {
  return {Kind::InvalidField, "invalid " + std::string(field) + " field `" + text + "`: " + std::string(reason)};
}

ScheduleError ScheduleError::out_of_range(std::string_view field, uint8_t value, uint8_t min, uint8_t max) {
  return {Kind::OutOfRange, std::string(field) + " value " + std::to_string(value) + " is out of range (" +
                                std::to_string(min) + "-" + std::to_string(max) + ")"};
}

ScheduleError ScheduleError::no_possible_date(std::string expression) {
  return {Kind::NoPossibleDate, "cron schedule `" + expression + "` has no possible calendar date"};
}

std::expected<CronSchedule, ScheduleError> CronSchedule::from_str(std::string_view text) {
  const auto w = words(text);
  CronSchedule s;
  for (size_t i = 0; i < w.size(); ++i) {
    // Joined before any check, so the error for an impossible date can quote the normalized text.
    if (i) s.expression_ += ' ';
    s.expression_ += w[i];
  }
  if (w.size() != 5) return std::unexpected(ScheduleError::field_count(w.size()));
  CronField* fields[] = {&s.minute_, &s.hour_, &s.day_of_month_, &s.month_, &s.day_of_week_};
  for (size_t i = 0; i < 5; ++i) {
    auto f = parse_field(w[i], i);
    if (!f) return std::unexpected(std::move(f.error()));
    *fields[i] = *f;
  }
  if (!has_possible_date(s.day_of_month_, s.month_, s.day_of_week_))
    return std::unexpected(ScheduleError::no_possible_date(s.expression_));
  return s;
}

std::optional<dovek_formats::Timestamp> CronSchedule::next_after(const dovek_formats::Timestamp& after,
                                                                 int32_t offset) const {
  // Whole minutes of local time since 1970; the candidates are walked in local time and whole
  // spans that cannot match (a month, a day, an hour) are passed at once, which finds the same
  // minute as testing each one.
  const int64_t first = floor_div(after.seconds + offset, 60) + 1;
  // Inclusive. Since first is the floored minute plus one, an instant exactly on a minute is
  // passed over: both 10:00:00 and 10:00:30 start the search at 10:01.
  const int64_t last = first + kSearchMinutes - 1;
  const bool dom_restricted = !day_of_month_.unrestricted();
  const bool dow_restricted = !day_of_week_.unrestricted();
  int64_t t = first;
  while (t <= last) {
    // Tested on every pass because the jumps below can carry t beyond the supported years.
    if (t < kFirstMinute || t >= kEndMinute) return std::nullopt;
    const int64_t day = floor_div(t, kMinutesPerDay);
    const auto civil = dovek_formats::civil_from_days(day);
    if (!month_.selects(civil.month)) {
      const bool december = civil.month == 12;
      // Moves to midnight on the first of the next month; december adds one to the year. Each jump
      // in this loop moves t forward, so the loop ends.
      t = dovek_formats::days_from_civil(civil.year + december, december ? 1 : civil.month + 1, 1) * kMinutesPerDay;
      continue;
    }
    // The second modulo repairs negative remainders: day -7 gives -3, then 4, which is Thursday
    // again.
    const unsigned weekday = static_cast<unsigned>(((day + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    bool day_ok = true;
    // With both day fields restricted, either match is enough. With neither restricted, day_ok
    // stays true.
    if (dom_restricted && dow_restricted) day_ok = day_of_month_.selects(civil.day) || day_of_week_.selects(weekday);
    else if (dom_restricted) day_ok = day_of_month_.selects(civil.day);
    else if (dow_restricted) day_ok = day_of_week_.selects(weekday);
    if (!day_ok) {
      t = (day + 1) * kMinutesPerDay;
      continue;
    }
    const int64_t minute_of_day = t - day * kMinutesPerDay;
    if (!hour_.selects(static_cast<unsigned>(minute_of_day / 60))) {
      // Goes to the start of the next hour, 10:17 to 11:00. From 23:xx this lands on the next day,
      // whose month and day are then tested afresh.
      t = t - minute_of_day % 60 + 60;
      continue;
    }
    if (!minute_.selects(static_cast<unsigned>(minute_of_day % 60))) {
      ++t;
      continue;
    }
    // t is local, so subtracting the offset gives UTC: 09:00 at +7200 seconds becomes 07:00.
    return dovek_formats::Timestamp{t * 60 - offset, 0, 0};
  }
  return std::nullopt;
}

}  // namespace dovek_cron::schedule
