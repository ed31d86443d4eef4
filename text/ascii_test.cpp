/*
 * Checks the ASCII helpers with tables of inputs and expected results and with sweeps over single
 * bytes. The rows lean on the edges: characters next to the letter ranges, UTF-8 sequences, empty
 * strings and line ends in mixed order.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace dovek_text {
namespace {

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"", "", ""},
      {"@[`{ 09", "@[`{ 09", "@[`{ 09"},                                // the neighbours of A-Z and a-z
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // É and é stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_ascii_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_ascii_upper(c.in), c.upper) << c.in;
  }
}

TEST(AsciiCase, ComparesIgnoringAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal, starts;
  };
  const Case cases[] = {
      {"Authorization", "authorization", true, true},
      {"HTTP://host", "http://", false, true},
      {"http:/", "http://", false, false},
      {"md", "MD", true, true},
      {"\xC3\x89", "\xC3\xA9", false, false},  // É and é differ outside ASCII
      {"[", "{", false, false},                // not letters: 0x5B and 0x7B are not a case pair
      {"", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.starts) << c.a << " " << c.b;
  }
}

TEST(AsciiClasses, NoByteAboveAsciiIsInAClass) {
  // The counter is an int because a char could not go past 0xFF to end the loop. Where char is
  // signed, the cast gives negative values, which the range checks must reject as well.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char c = static_cast<char>(b);
    EXPECT_FALSE(is_ascii_alnum(c) || is_ascii_space(c) || is_ascii_upper(c)) << b;
    EXPECT_EQ(ascii_lower(c), c);
    EXPECT_EQ(ascii_upper(c), c);
  }
  for (char c : std::string_view(" \t\n\v\f\r")) EXPECT_TRUE(is_ascii_space(c)) << int(c);
  // Backspace (0x08) and 0x0E lie just outside the run from tab to carriage return, 0x09 to 0x0D.
  for (char c : std::string_view("\b\x0E\x1C_")) EXPECT_FALSE(is_ascii_space(c)) << int(c);
  EXPECT_TRUE(is_ascii_alnum('z') && is_ascii_alnum('A') && is_ascii_alnum('0') && is_ascii_digit('9'));
  EXPECT_FALSE(is_ascii_alpha('0') || is_ascii_digit('a') || is_ascii_upper('a') || is_ascii_alnum('_'));
}

TEST(AsciiTrim, EachVariantStripsItsOwnBytes) {
  using Trim = std::string_view (*)(std::string_view);
  struct Case {
    // A function pointer lets one table hold the variants that take only the text; those that also
    // take a set of bytes are called directly after the loop.
    Trim trim;
    std::string_view in, out;
  };
  // The line-end rows tell two rules apart: trim_end_line_breaks removes a whole run of breaks,
  // strip_line_end at most one, so "a\r\n\r\n" keeps its first pair.
  const Case cases[] = {
      {trim_ascii_space, " \t\n\v\f\ra b\r\n ", "a b"},
      {trim_ascii_space, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {trim_ascii_space, " \r\n", ""},
      {trim_space_and_tab, " \ta b\t ", "a b"},
      {trim_space_and_tab, "\r a\n", "\r a\n"},
      {trim_end_line_breaks, "a\r\n\n\r", "a"},
      {trim_end_line_breaks, "\na \n", "\na "},
      {strip_line_end, "a\r\n\r\n", "a\r\n"},
      {strip_line_end, "a\n\n", "a\n"},
      {strip_line_end, "a\r", "a\r"},  // a lone carriage return is no line end
      {strip_line_end, "\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.trim(c.in), c.out) << c.in;
  // Trimming stops at the first byte outside the set, so the space behind the carriage return
  // stays.
  EXPECT_EQ(trim_start_chars(" \t\r a\r", " \t"), "\r a\r");
  EXPECT_EQ(trim_end_chars(" a \t\r", " \t\r"), " a");
  // When the start trim has consumed everything, the end trim gets an empty view and must return
  // it empty.
  EXPECT_EQ(trim_chars("--", "-"), "");
}

}  // namespace
}  // namespace dovek_text
