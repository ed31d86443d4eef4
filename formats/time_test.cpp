/*
 * Pins the calendar arithmetic, the RFC 3339 writer and parser, and the record codec to literal
 * values. The table tests run their rows through one loop and name the failing row in the output.
 * Error messages are compared whole, so a change of wording breaks these tests. The codec tests go
 * through a small record to show that time errors reach the record reader and writer.
 */
#include "formats/time.h"

#include "formats/record.h"

#include <gtest/gtest.h>

namespace dovek_formats {
namespace {

// 2024-02-29T13:05:09Z
constexpr int64_t kLeapDay = 1'709'211'909;

// Days of dates about era boundaries, the negative years included: the same evaluated at compile
// time, at run time, and back through civil_from_days.
TEST(CivilDays, DatesAndBack) {
  // These break the build if the function can no longer be evaluated in a constant expression.
  static_assert(days_from_civil(1970, 1, 1) == 0);
  static_assert(days_from_civil(-9999, 1, 1) == -4'371'587);
  // The rows sit at the edges of the arithmetic: 31 December of year -1 comes right before 1
  // January of year 0. From -401-02-28 to -400-03-01 is 367 days, because -400 is a leap year.
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},        {2000, 2, 29, 11'016},    {2000, 3, 1, 11'017},
      {1600, 1, 1, -135'140},  {0, 1, 1, -719'528},       {-1, 12, 31, -719'529},   {-400, 3, 1, -865'565},
      {-401, 2, 28, -865'932}, {-9999, 1, 1, -4'371'587}, {10000, 1, 1, 2'932'897}, {2024, 2, 29, 19'782},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    // Reading the year through a volatile keeps the compiler from folding the call, so this one
    // runs.
    volatile int64_t year = c.year;
    EXPECT_EQ(days_from_civil(year, c.month, c.day), c.days);
    const Civil back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

// The seconds field is the instant, so an offset shifts the printed clock: 13:05:09 UTC at -13:15
// reads 23:50:09 on the day before. The fractions show that trailing zeros go and leading ones
// stay.
TEST(TimeFormat, Forms) {
  struct Case {
    Timestamp t;
    const char* text;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{kLeapDay, 0, 0}, "2024-02-29T13:05:09Z"},
      {{kLeapDay, 120'000'000, 0}, "2024-02-29T13:05:09.12Z"},
      {{kLeapDay, 1, 0}, "2024-02-29T13:05:09.000000001Z"},
      {{kLeapDay, 999'999'999, 0}, "2024-02-29T13:05:09.999999999Z"},
      {{kLeapDay, 500'000'000, 5 * 3600 + 30 * 60}, "2024-02-29T18:35:09.5+05:30"},
      {{kLeapDay, 0, -(13 * 3600 + 15 * 60)}, "2024-02-28T23:50:09-13:15"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
      {{-62'167'219'200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{253'402'300'799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{0, 0, 23 * 3600 + 59 * 60}, "1970-01-01T23:59:00+23:59"},
  };
  for (const auto& c : cases) {
    auto s = format_rfc3339(c.t);
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(*s, c.text);
  }
}

// The first two rows lie one second outside the limits that the Forms test accepts. An offset of
// 3,601 seconds passes the hour check and fails for its odd second.
TEST(TimeFormat, UnwritableValues) {
  struct Case {
    Timestamp t;
    const char* message;
  } cases[] = {
      {{-62'167'219'201, 0, 0}, "The year component cannot be formatted into the requested format."},
      {{253'402'300'800, 0, 0}, "The year component cannot be formatted into the requested format."},
      // The local year counts: the instant is in 9999 but the offset carries it into 10000.
      {{253'402'300'799, 0, 60}, "The year component cannot be formatted into the requested format."},
      {{0, 0, 24 * 3600}, "The offset_hour component cannot be formatted into the requested format."},
      {{0, 0, -24 * 3600}, "The offset_hour component cannot be formatted into the requested format."},
      {{0, 0, 3600 + 1}, "The offset_second component cannot be formatted into the requested format."},
  };
  for (const auto& c : cases) {
    auto s = format_rfc3339(c.t);
    ASSERT_FALSE(s.has_value()) << c.message;
    EXPECT_EQ(s.error().message, c.message);
  }
}

// An offset of -00:00 is stored as 0, so it equals Z here and would be written back as Z.
TEST(TimeParse, Accepted) {
  struct Case {
    const char* text;
    Timestamp t;
  } cases[] = {
      {"2024-02-29T13:05:09Z", {kLeapDay, 0, 0}},
      {"2024-02-29t13:05:09z", {kLeapDay, 0, 0}},
      {"2024-02-29T13:05:09.12Z", {kLeapDay, 120'000'000, 0}},
      {"2024-02-29T13:05:09.1234567891234Z", {kLeapDay, 123'456'789, 0}},
      {"2024-02-29T18:35:09.5+05:30", {kLeapDay, 500'000'000, 19'800}},
      {"2024-02-28T23:50:09-13:15", {kLeapDay, 0, -47'700}},
      {"2024-02-29T13:05:09-00:00", {kLeapDay, 0, 0}},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0, 0}},
      // A leap second reads as the last nanosecond before it.
      {"2016-12-31T23:59:60Z", {1'483'228'799, 999'999'999, 0}},
      {"2017-01-01T00:59:60+01:00", {1'483'228'799, 999'999'999, 3600}},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message;
    EXPECT_EQ(*t, c.t) << c.text;
  }
}

// The message shows where reading stopped. "24-02-29" fails on the year because its first four
// characters hold a dash, and "+0530" fails on the missing colon. Second 61 is out of range,
// whereas 13:05:60 passes the range check and is refused later, as no leap second can fall there.
TEST(TimeParse, Refused) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "the 'year' component could not be parsed"},
      {"24-02-29T13:05:09Z", "the 'year' component could not be parsed"},
      {"2024/02/29T13:05:09Z", "a character literal was not valid"},
      {"2024-2-29T13:05:09Z", "the 'month' component could not be parsed"},
      {"2024-13-01T13:05:09Z", "the 'month' component could not be parsed"},
      {"2024-00-01T13:05:09Z", "the 'month' component could not be parsed"},
      {"2023-02-29T13:05:09Z", "the 'day' component could not be parsed"},
      {"2024-04-31T13:05:09Z", "the 'day' component could not be parsed"},
      {"2024-04-00T13:05:09Z", "the 'day' component could not be parsed"},
      {"2024-02-29 13:05:09Z", "a character literal was not valid"},
      {"2024-02-29", "a character literal was not valid"},
      {"2024-02-29T24:00:00Z", "the 'hour' component could not be parsed"},
      {"2024-02-29T13:60:09Z", "the 'minute' component could not be parsed"},
      {"2024-02-29T13-05:09Z", "a character literal was not valid"},
      {"2024-02-29T13:05:61Z", "the 'second' component could not be parsed"},
      {"2024-02-29T13:05:60Z", "the 'second' component could not be parsed"},
      {"2024-02-29T13:05:09.Z", "the 'subsecond' component could not be parsed"},
      {"2024-02-29T13:05:09", "the 'offset hour' component could not be parsed"},
      {"2024-02-29T13:05:09+24:00", "the 'offset hour' component could not be parsed"},
      {"2024-02-29T13:05:09+0530", "a character literal was not valid"},
      {"2024-02-29T13:05:09+05:60", "the 'offset minute' component could not be parsed"},
      {"2024-02-29T13:05:09Z ", "unexpected trailing characters; the end of input was expected"},
      {"2024-02-29T13:05:09+05:30x", "unexpected trailing characters; the end of input was expected"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, c.message) << c.text;
  }
}

TEST(TimeParse, RoundTripsThroughText) {
  // The middle value is before 1970 with a negative offset and is written as
  // 1969-12-30T22:59:59.00000001-01:00. Equality covers the offset too, not just the instant.
  for (Timestamp t : {Timestamp{kLeapDay, 7, 0}, Timestamp{-86'401, 10, -3600}, Timestamp{kLeapDay, 0, 45 * 60}}) {
    auto text = format_rfc3339(t);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(parse_rfc3339(*text), t) << *text;
  }
}

TEST(Time, UnixMillisAndNow) {
  // The fraction is truncated, not rounded: 120,999,999 ns counts as 120 ms.
  EXPECT_EQ((Timestamp{kLeapDay, 120'999'999, 0}.unix_ms()), kLeapDay * 1000 + 120);
  // nanos counts forward even before 1970, so -2 s plus half a second is -1,500 ms.
  EXPECT_EQ((Timestamp{-2, 500'000'000, 0}.unix_ms()), -1500);
  Timestamp n = Timestamp::now();
  EXPECT_EQ(n.offset, 0);
  EXPECT_LT(n.nanos, 1'000'000'000u);
  EXPECT_GT(n.seconds, kLeapDay);
}

struct Stamped {
  Timestamp ts;
  std::optional<Timestamp> at;
};
// The names given here are the JSON keys; ts is required and at is optional.
constexpr auto describe(tag_t<Stamped>) {
  return record<Stamped>("Stamped", req("ts", &Stamped::ts), opt("at", &Stamped::at));
}

TEST(TimeCodec, WritesAndReadsTheString) {
  // The second time is the same instant with an offset of one hour, so its text reads 14:05:09 and
  // must come back with that offset.
  Stamped s{{kLeapDay, 120'000'000, 0}, Timestamp{kLeapDay, 0, 3600}};
  std::string text = to_json(s);
  EXPECT_EQ(text, R"({"ts":"2024-02-29T13:05:09.12Z","at":"2024-02-29T14:05:09+01:00"})");
  auto back = from_json<Stamped>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->ts, s.ts);
  EXPECT_EQ(back->at, s.at);
}

// The first two rows are refused for their JSON type before any time is parsed; the last two carry
// the time parser's own message.
TEST(TimeCodec, ReadErrors) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"ts":5})", "invalid type: integer `5`, expected an RFC3339-formatted `OffsetDateTime`"},
      {R"({"ts":null})", "invalid type: null, expected an RFC3339-formatted `OffsetDateTime`"},
      {R"({"ts":"2024-02-30T00:00:00Z"})", "the 'day' component could not be parsed"},
      {R"({"ts":"2024-02-29T00:00:00"})", "the 'offset hour' component could not be parsed"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Stamped>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// An offset of one hour and one second has no RFC 3339 form. The codec throws WriteFailure for it,
// and try_to_json must hand that back as an error value with the same message.
TEST(TimeCodec, UnwritableTimeFailsTheWrite) {
  Stamped s{{0, 0, 3601}, std::nullopt};
  auto r = try_to_json(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The offset_second component cannot be formatted into the requested format.");
}

}  // namespace
}  // namespace dovek_formats
