#pragma once

// Five-field cron schedules (minute, hour, day of month, month, day of week), numeric only: no
// names, no `?`, `L`, `W` or `#`, no one-word macros. A schedule keeps its normalized text and
// answers one question: the first whole minute after an instant at which it fires, read in a
// fixed UTC offset.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "formats/time.h"

namespace dovek_cron::schedule {

// One field's selection: bit v is set when value v is selected.
struct CronField {
  uint64_t bits = 0;
  uint8_t min = 0;
  uint8_t max = 0;

  bool selects(unsigned v) const { return v < 64 && (bits >> v & 1) != 0; }
  // Every value from min to max is selected, whatever text selected them.
  bool unrestricted() const;
  friend bool operator==(const CronField&, const CronField&) = default;
};

class ScheduleError {
 public:
  enum class Kind : uint8_t { FieldCount, InvalidField, OutOfRange, NoPossibleDate };

  [[nodiscard]] static ScheduleError field_count(size_t found);
  [[nodiscard]] static ScheduleError invalid_field(std::string text, std::string_view field, std::string_view reason);
  [[nodiscard]] static ScheduleError out_of_range(std::string_view field, uint8_t value, uint8_t min, uint8_t max);
  [[nodiscard]] static ScheduleError no_possible_date(std::string expression);

  Kind kind() const { return kind_; }
  std::string message() const { return message_; }
  friend bool operator==(const ScheduleError&, const ScheduleError&) = default;

 private:
  ScheduleError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class CronSchedule {
 public:
  [[nodiscard]] static std::expected<CronSchedule, ScheduleError> from_str(std::string_view text);

  // The first firing minute strictly after `after`, with the schedule read at `offset` (seconds
  // east of UTC, fixed for the whole search), in UTC; none within 4,743,360 minutes.
  std::optional<dovek_formats::Timestamp> next_after(const dovek_formats::Timestamp& after, int32_t offset) const;

  // The input's words joined by single spaces.
  const std::string& expression() const { return expression_; }
  const CronField& minute() const { return minute_; }
  const CronField& hour() const { return hour_; }
  const CronField& day_of_month() const { return day_of_month_; }
  const CronField& month() const { return month_; }
  const CronField& day_of_week() const { return day_of_week_; }

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;

 private:
  std::string expression_;
  CronField minute_, hour_, day_of_month_, month_, day_of_week_;
};

}  // namespace dovek_cron::schedule
