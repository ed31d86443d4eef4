/*
 * Parses pairs of JSON texts, checks identical() on them in both argument orders, and checks that
 * pairs expected to be identical also dump to the same text.
 */
#include "formats/json_identical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovek_formats::json {
namespace {

TEST(JsonIdentical, HoldsExactlyWhenBothAreWrittenAlike) {
  struct Case {
    std::string a;
    std::string b;
    bool identical;
  };
  // Member order in the source text does not count, whereas 1 and 1.0 differ by number type and a
  // zero's sign counts even when nested.
  const std::vector<Case> cases = {
      {R"({"type":"object","properties":{"n":{"minimum":0.5}},"required":["n"]})",
       R"({"required":["n"],"properties":{"n":{"minimum":0.5}},"type":"object"})", true},
      {"0.0", "-0.0", false},
      {R"({"d":[1,{"x":0.0}]})", R"({"d":[1,{"x":-0.0}]})", false},
      {"1", "1.0", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1})", R"({"b":1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    const Value a = *parse(c.a), b = *parse(c.b);
    EXPECT_EQ(identical(a, b), c.identical);
    EXPECT_EQ(identical(b, a), c.identical);
    if (c.identical) {
      EXPECT_EQ(a.dump(), b.dump());
    }
  }
}

}  // namespace
}  // namespace dovek_formats::json
