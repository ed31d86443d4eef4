/*
 * Pins down parse_duration with two tables, one of accepted texts with their seconds and one of
 * refused texts with their exact messages, plus a separate case for broken UTF-8.
 */
#include "dovek-cli/duration.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Duration, AcceptsUnitsAndTrimsSpace) {
  struct Case {
    const char* text;
    uint64_t seconds;
  } cases[] = {{"60s", 60},  {"60", 60},    {" 2m\t", 120}, {"1h", 3600},  {"1hrs", 3600},   {"5sec", 5},
               {"5secs", 5}, {"3min", 180}, {"3mins", 180}, {"2hr", 7200}, {"\u20031m", 60}, {"007", 7}};
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.seconds) << c.text;
  }
}

TEST(Duration, RejectsWithExactMessages) {
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "duration must not be empty"},
      {" \t ", "duration must not be empty"},
      {"0s", "duration must be greater than zero"},
      {"s", "duration must start with a positive integer"},
      {"+5s", "duration must start with a positive integer"},
      {"-5s", "duration must start with a positive integer"},
      {".5s", "duration must start with a positive integer"},
      {"99999999999999999999s", "duration must start with a positive integer"},
      {"5 s", "duration unit must be s, m, or h"},
      {"5ms", "duration unit must be s, m, or h"},
      {"5d", "duration unit must be s, m, or h"},
      {"5S", "duration unit must be s, m, or h"},
      {"5hour", "duration unit must be s, m, or h"},
      {"18446744073709551615h", "duration is too large"},
      {"18446744073709551615", ""},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.text);
    // An empty message marks a row that must parse: 18446744073709551615 without a unit is
    // multiplied by 1 and still fits, while the same number with "h" overflows.
    if (*c.message == '\0') {
      EXPECT_TRUE(d.has_value()) << c.text;
      continue;
    }
    // Stops the test here, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error(), c.message) << c.text;
  }
}

// The byte 0xff occurs nowhere in valid UTF-8.
TEST(Duration, RejectsInvalidUtf8) { EXPECT_FALSE(parse_duration(std::string("5\xff")).has_value()); }

}  // namespace
}  // namespace velmora
