#include "cron/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cron/time_testing.h"

namespace dovek_cron::schedule {
namespace {

using dovek_formats::Timestamp;

using dovek_cron::time_testing::at;
using dovek_cron::time_testing::text;

std::vector<unsigned> selected(const CronField& f) {
  std::vector<unsigned> out;
  for (unsigned v = 0; v < 64; ++v)
    if (f.selects(v)) out.push_back(v);
  return out;
}

TEST(CronScheduleTest, RefusalsNameTheFieldTheTextAndTheReason) {
  struct Case {
    std::string_view input, message;
  };
  const Case cases[] = {
      {"", "cron schedule must have exactly 5 fields; got 0"},
      {"   \t ", "cron schedule must have exactly 5 fields; got 0"},
      {"@daily", "cron schedule must have exactly 5 fields; got 1"},
      {"* * * * * *", "cron schedule must have exactly 5 fields; got 6"},
      {"60 * * * *", "minute value 60 is out of range (0-59)"},
      {"256 * * * *", "invalid minute field `256`: expected a number"},
      {"1,,2 * * * *", "invalid minute field `1,,2`: empty list item"},
      {", * * * *", "invalid minute field `,`: empty list item"},
      {"5-1 * * * *", "invalid minute field `5-1`: range start is greater than range end"},
      {"*/0 * * * *", "invalid minute field `*/0`: step must be greater than zero"},
      {"*/x * * * *", "invalid minute field `*/x`: invalid step"},
      {"5/ * * * *", "invalid minute field `5/`: invalid step"},
      {"1/2/3 * * * *", "invalid minute field `1/2/3`: too many step separators"},
      {"-5 * * * *", "invalid minute field ``: expected a number"},
      {"1-2-3 * * * *", "invalid minute field `2-3`: expected a number"},
      {"* 24 * * *", "hour value 24 is out of range (0-23)"},
      {"* * 0 * *", "day-of-month value 0 is out of range (1-31)"},
      {"* * * 13 *", "month value 13 is out of range (1-12)"},
      {"* * * JAN *", "invalid month field `JAN`: expected a number"},
      {"* * * * 7-5", "invalid day-of-week field `7-5`: range start is greater than range end"},
      {"* * * * 7-5/2", "invalid day-of-week field `7-5`: range start is greater than range end"},
      {"* * * * 07", "day-of-week value 7 is out of range (0-6)"},
      {"* * * * +7", "day-of-week value 7 is out of range (0-6)"},
      {"* * * * MON", "invalid day-of-week field `MON`: expected a number"},
      {"* * * * ?", "invalid day-of-week field `?`: expected a number"},
      {"0 0 30 2 *", "cron schedule `0 0 30 2 *` has no possible calendar date"},
      {"0  0 31 4,6,9,11 *", "cron schedule `0 0 31 4,6,9,11 *` has no possible calendar date"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::from_str(c.input);
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().message(), c.message) << c.input;
  }
}

TEST(CronScheduleTest, FieldsSelectTheirValues) {
  auto s = CronSchedule::from_str("\t*/15   9-17 * * 1-5 ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->expression(), "*/15 9-17 * * 1-5");
  EXPECT_EQ(selected(s->minute()), (std::vector<unsigned>{0, 15, 30, 45}));
  EXPECT_EQ(selected(s->hour()), (std::vector<unsigned>{9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(selected(s->day_of_week()), (std::vector<unsigned>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(s->day_of_month().unrestricted());

  struct Case {
    std::string_view input;
    std::vector<unsigned> minutes, weekdays;
    bool weekdays_unrestricted;
  };
  const std::vector<unsigned> all_days = {0, 1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"5/15 * * * 7", {5}, {0}, false},
      {"+05,007 * * * 5-7", {5, 7}, {0, 5, 6}, false},
      {"0-59/30 * * * 1-7", {0, 30}, all_days, true},
      {"*/1 * * * 0-6", {}, all_days, true},
      {"58-59 * * * 7-7", {58, 59}, {0}, false},
  };
  for (const auto& c : cases) {
    auto p = CronSchedule::from_str(c.input);
    ASSERT_TRUE(p) << c.input << ": " << p.error().message();
    if (!c.minutes.empty()) EXPECT_EQ(selected(p->minute()), c.minutes) << c.input;
    else EXPECT_TRUE(p->minute().unrestricted()) << c.input;
    EXPECT_EQ(selected(p->day_of_week()), c.weekdays) << c.input;
    EXPECT_EQ(p->day_of_week().unrestricted(), c.weekdays_unrestricted) << c.input;
  }
  // A restricted weekday makes any day of month possible; 29 February is possible.
  EXPECT_TRUE(CronSchedule::from_str("0 0 30 2 1"));
  EXPECT_TRUE(CronSchedule::from_str("0 0 29 2 *"));
}

TEST(CronScheduleTest, NextAfterIsTheFirstFiringMinuteStrictlyAfter) {
  struct Case {
    std::string_view schedule, after;
    int32_t offset;
    std::string_view next;
  };
  const Case cases[] = {
      {"0 10 * * *", "2024-05-01T10:00:00Z", 0, "2024-05-02T10:00:00Z"},
      {"* * * * *", "2024-05-01T10:00:30Z", 0, "2024-05-01T10:01:00Z"},
      {"* * * * *", "2024-05-01T10:00:00.5Z", 0, "2024-05-01T10:01:00Z"},
      // Read in the offset, returned in UTC.
      {"0 9 * * *", "2024-05-01T00:00:00Z", 2 * 3600, "2024-05-01T07:00:00Z"},
      {"0 9 * * *", "2024-05-01T00:00:00+02:00", 2 * 3600, "2024-05-01T07:00:00Z"},
      {"30 0 * * *", "2024-05-01T18:00:00Z", 5 * 3600 + 30 * 60, "2024-05-01T19:00:00Z"},
      {"0 0 * * *", "2024-05-01T03:00:00Z", -8 * 3600, "2024-05-01T08:00:00Z"},
      // 2100 is no leap year.
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", 0, "2104-02-29T00:00:00Z"},
      {"0 0 30 2 1", "2024-01-31T00:00:00Z", 0, "2024-02-05T00:00:00Z"},
      // Day of month or day of week when both are restricted: the 13th or a Friday.
      {"0 0 13 * 5", "2024-09-01T00:00:00Z", 0, "2024-09-06T00:00:00Z"},
      {"0 0 13 * 5", "2024-09-06T00:00:00Z", 0, "2024-09-13T00:00:00Z"},
      {"0 0 13 * 5", "2024-09-13T00:00:00Z", 0, "2024-09-20T00:00:00Z"},
      {"0 12 * * 7", "2024-05-01T00:00:00Z", 0, "2024-05-05T12:00:00Z"},
      {"59 23 31 12 *", "2024-12-31T23:59:00Z", 0, "2025-12-31T23:59:00Z"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::from_str(c.schedule);
    ASSERT_TRUE(s) << c.schedule;
    auto next = s->next_after(at(c.after), c.offset);
    EXPECT_EQ(text(next), c.next) << c.schedule << " after " << c.after;
    if (next) {
      EXPECT_EQ(next->offset, 0);
    }
  }
}

TEST(CronScheduleTest, NothingFiresPastTheLastRepresentableYear) {
  auto every = CronSchedule::from_str("* * * * *");
  ASSERT_TRUE(every);
  EXPECT_EQ(text(every->next_after(at("9999-12-31T23:58:00Z"), 0)), "9999-12-31T23:59:00Z");
  EXPECT_EQ(text(every->next_after(at("9999-12-31T23:59:00Z"), 0)), "none");
  // February of the year 9999 has no 29th, and no later year is searched.
  auto leap = CronSchedule::from_str("0 0 29 2 *");
  ASSERT_TRUE(leap);
  EXPECT_EQ(text(leap->next_after(at("9996-03-01T00:00:00Z"), 0)), "none");
}

}  // namespace
}  // namespace dovek_cron::schedule
