/*
 * Checks schedule parsing and the search for the next firing minute through tables of inputs and
 * expected results. The refusal tables compare whole error messages, which pins down both the
 * wording and which of several faults is reported first. The acceptance tables read the masks back
 * through selected, and the search tables convert instants with at and text so that they can be
 * written as timestamps. Most loops print the input on failure, since many rows share one
 * assertion.
 */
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

// Scans all 64 bits in ascending order, so a bit set outside the field's own range would show up
// too. Expected lists must therefore be sorted: "5-7" for weekdays reads back as 0, 5, 6.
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
  // The quoted text shows where parsing stopped. "-5" is split at the dash and leaves an empty
  // range start, and "1-2-3" is split at its first dash, leaving "2-3" as the end. 60 parses and
  // then fails the range check, while 256 exceeds what parse_u8 accepts and is reported as not a
  // number. "7-5/2" is quoted without its step because that check sees the base alone.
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
    // Must stop the test on failure, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().message(), c.message) << c.input;
  }
}

TEST(CronScheduleTest, FieldsSelectTheirValues) {
  // Tabs, repeated spaces and outer spaces are all dropped by the word split, which the expression
  // check below confirms.
  auto s = CronSchedule::from_str("\t*/15   9-17 * * 1-5 ");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->expression(), "*/15 9-17 * * 1-5");
  EXPECT_EQ(selected(s->minute()), (std::vector<unsigned>{0, 15, 30, 45}));
  EXPECT_EQ(selected(s->hour()), (std::vector<unsigned>{9, 10, 11, 12, 13, 14, 15, 16, 17}));
  EXPECT_EQ(selected(s->day_of_week()), (std::vector<unsigned>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(s->day_of_month().unrestricted());

  // An empty minutes list stands for an unrestricted minute field, which saves listing sixty
  // values.
  struct Case {
    std::string_view input;
    std::vector<unsigned> minutes, weekdays;
    bool weekdays_unrestricted;
  };
  const std::vector<unsigned> all_days = {0, 1, 2, 3, 4, 5, 6};
  // "5/15" gives 5 alone because a single value is a range of one. "1-7" selects 1 to 6 and folds
  // 7 onto 0, so the weekday field ends up complete and counts as unrestricted.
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
  // Accepted because the date check gives February 29 days.
  EXPECT_TRUE(CronSchedule::from_str("0 0 29 2 *"));
}

TEST(CronScheduleTest, NextAfterIsTheFirstFiringMinuteStrictlyAfter) {
  struct Case {
    std::string_view schedule, after;
    int32_t offset;
    std::string_view next;
  };
  // With +05:30, 18:00 UTC is 23:30 local, so the next 00:30 is on the following local day, at
  // 19:00 UTC. With -08:00, 03:00 UTC is still 19:00 the evening before. The leap day row crosses
  // an eight-year gap, which the search window has to cover. For "0 0 30 2 1" the 30th never comes
  // in February, so the Mondays of that month decide.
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
    // The optional itself is passed to text, so an empty result shows up as a failed comparison
    // and is not dereferenced.
    EXPECT_EQ(text(next), c.next) << c.schedule << " after " << c.after;
    // The comparison above does not stop the test, so next may still be empty here.
    if (next) {
      // The result carries offset 0 whatever offset the schedule was read in.
      EXPECT_EQ(next->offset, 0);
    }
  }
}

TEST(CronScheduleTest, NothingFiresPastTheLastRepresentableYear) {
  auto every = CronSchedule::from_str("* * * * *");
  ASSERT_TRUE(every);
  // 23:59 is the last minute before kEndMinute, so it can still be returned; one minute later the
  // first candidate equals kEndMinute and the search gives up.
  EXPECT_EQ(text(every->next_after(at("9999-12-31T23:58:00Z"), 0)), "9999-12-31T23:59:00Z");
  EXPECT_EQ(text(every->next_after(at("9999-12-31T23:59:00Z"), 0)), "none");
  // February of the year 9999 has no 29th, and no later year is searched.
  auto leap = CronSchedule::from_str("0 0 29 2 *");
  // The search window is 3,294 days and year 10000 is 1,401 days away, so it is the year limit
  // that ends this search, not the window.
  ASSERT_TRUE(leap);
  EXPECT_EQ(text(leap->next_after(at("9996-03-01T00:00:00Z"), 0)), "none");
}

TEST(CronScheduleTest, TheFirstFailureInReadingOrderWins) {
  struct Case {
    std::string_view input, message;
  };
  // These rows hold two faults or sit on the edge of a rule, so reordering checks in parse_field
  // changes a message here. "/" has neither base nor step, and the step is reported. "60-x" fails
  // on the range of its start before the end is read. "*-5" fails because a star has meaning only
  // as the whole base; as a range start it is read as a number.
  const Case cases[] = {
      // The word count comes before any field.
      {"x x x x x x", "cron schedule must have exactly 5 fields; got 6"},
      // The step is read before the base, and a second separator before the step.
      {"x/0 * * * *", "invalid minute field `x/0`: step must be greater than zero"},
      {"5-x/0 * * * *", "invalid minute field `5-x/0`: step must be greater than zero"},
      {"*/1/ * * * *", "invalid minute field `*/1/`: too many step separators"},
      {"/ * * * *", "invalid minute field `/`: invalid step"},
      // List items in order; a range's start before its end.
      {"1,x,5-1 * * * *", "invalid minute field `x`: expected a number"},
      {"5-1,x * * * *", "invalid minute field `5-1`: range start is greater than range end"},
      {"60-x * * * *", "minute value 60 is out of range (0-59)"},
      {"x-60 * * * *", "invalid minute field `x`: expected a number"},
      {"1-/2 * * * *", "invalid minute field ``: expected a number"},
      {"*-5 * * * *", "invalid minute field `*`: expected a number"},
      // Only the bare text 7 is Sunday, and a range from 7 ends at 7.
      {"* * * * 7-", "invalid day-of-week field `7-`: range start is greater than range end"},
      {"* * * * 7-07", "invalid day-of-week field `7-07`: range start is greater than range end"},
      {"* * * * 07-7", "day-of-week value 7 is out of range (0-6)"},
      {"* * * * 8-7", "day-of-week value 8 is out of range (0-6)"},
      // A zero-width space is not white space.
      {"0\u200B 0 * * *", "invalid minute field `0\u200B`: expected a number"},
      // A weekday range that selects every day leaves the day of month alone.
      {"* * 31 2 0-6", "cron schedule `* * 31 2 0-6` has no possible calendar date"},
      {"0 0 30,31 2 *", "cron schedule `0 0 30,31 2 *` has no possible calendar date"},
      {"0 0 31 2,4 *", "cron schedule `0 0 31 2,4 *` has no possible calendar date"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::from_str(c.input);
    ASSERT_FALSE(s) << c.input;
    EXPECT_EQ(s.error().message(), c.message) << c.input;
  }

  struct Accepted {
    std::string_view input, expression;
    std::vector<unsigned> minutes, weekdays;
  };
  const Accepted accepted[] = {
      {"0\u0085 0\u3000*\u00A0* *", "0 0 * * *", {0}, {0, 1, 2, 3, 4, 5, 6}},
      {"*/60 * * * 7/2", "*/60 * * * 7/2", {0}, {0}},
      {"0-59/255 * * * 6-7/1", "0-59/255 * * * 6-7/1", {0}, {0, 6}},
      {"0 0 29-31 2 *", "0 0 29-31 2 *", {0}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : accepted) {
    auto s = CronSchedule::from_str(c.input);
    // Prints the error message as well, so a wrongly refused row explains itself.
    ASSERT_TRUE(s) << c.input << ": " << s.error().message();
    EXPECT_EQ(s->expression(), c.expression);
    EXPECT_EQ(selected(s->minute()), c.minutes) << c.input;
    EXPECT_EQ(selected(s->day_of_week()), c.weekdays) << c.input;
  }
}

TEST(CronScheduleTest, NextAfterCarriesAcrossMonthsYearsAndOffsets) {
  struct Case {
    std::string_view schedule, after;
    int32_t offset;
    std::string_view next;
  };
  // At -05:00, 02:00 UTC on 1 January is 21:00 on 31 December. With a 30-second offset, 10:00:29
  // UTC is 10:00:59 local, and the next local minute starts at 10:00:30 UTC. The 31st skips
  // February and lands in March. The 1969 row works on negative day numbers, where both floor_div
  // and the weekday formula must round correctly: 25 December is day -7, a Thursday.
  const Case cases[] = {
      {"* * * * *", "2024-12-31T23:59:59.999999999Z", 0, "2025-01-01T00:00:00Z"},
      // New Year in +14:00 is ten in the morning UTC of 31 December.
      {"0 0 1 1 *", "2024-12-31T09:59:59Z", 14 * 3600, "2024-12-31T10:00:00Z"},
      // Still 31 December at -05:00, past its midnight: the next is a year later.
      {"0 0 31 12 *", "2025-01-01T02:00:00Z", -5 * 3600, "2025-12-31T05:00:00Z"},
      {"0 0 29 2 *", "2024-02-29T00:00:00Z", 0, "2028-02-29T00:00:00Z"},
      {"0 0 31 * *", "2024-01-31T00:00:00Z", 0, "2024-03-31T00:00:00Z"},
      // An offset with seconds keeps them in the result.
      {"* * * * *", "2024-05-01T10:00:29Z", 30, "2024-05-01T10:00:30Z"},
      {"0 0 * * 4", "1969-12-20T00:00:00Z", 0, "1969-12-25T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::from_str(c.schedule);
    // Stops before s is dereferenced below, which needs a parsed schedule.
    ASSERT_TRUE(s) << c.schedule;
    EXPECT_EQ(text(s->next_after(at(c.after), c.offset)), c.next) << c.schedule << " after " << c.after;
  }
}

}  // namespace
}  // namespace dovek_cron::schedule
