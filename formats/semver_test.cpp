/*
 * Checks that accepted versions survive a round trip through text, that malformed ones are
 * refused, and that ordering and equality part ways on build metadata.
 */
#include "formats/semver.h"

#include <gtest/gtest.h>

namespace dovek_formats {
namespace {

TEST(SemVer, Parse) {
  for (const char* good : {"0.1.116", "1.2.3-alpha.1", "1.2.3+build.5", "1.0.0-rc.1+sha.abc", "10.20.30-0a"}) {
    auto v = SemVer::parse(good);
    ASSERT_TRUE(v.has_value()) << good;
    EXPECT_EQ(v->to_string(), good);
  }
  // The faults include missing and extra numbers, leading zeros, empty identifiers, characters
  // outside the ASCII set and a major number too large for 64 bits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                          "1.2.x", " 1.2.3", "1.2.3-é", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
}

TEST(SemVer, Precedence) {
  // Each is older than the next.
  const char* order[] = {"0.1.9",
                         "0.1.10",
                         "0.1.115",
                         "0.1.116-alpha",
                         "0.1.116-alpha.1",
                         "0.1.116-alpha.beta",
                         "0.1.116-beta.2",
                         "0.1.116-beta.11",
                         "0.1.116",
                         "0.2.0",
                         "1.0.0"};
  // Only neighbours are compared. 0.1.9 before 0.1.10 and beta.2 before beta.11 would both fail
  // under plain text comparison.
  for (size_t i = 0; i + 1 < std::size(order); ++i)
    EXPECT_TRUE(older(*SemVer::parse(order[i]), *SemVer::parse(order[i + 1]))) << order[i] << " < " << order[i + 1];
  EXPECT_EQ(precedence(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b")), std::strong_ordering::equal);
  EXPECT_NE(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

}  // namespace
}  // namespace dovek_formats
