/*
 * Parses JSON samples and compares the whole preview for each shape of argument and around the
 * length limit.
 */
#include "dovek-core/events.h"

#include <gtest/gtest.h>

#include "formats/json_value.h"

namespace dovek_core::events {
namespace {

TEST(ArgsPreview, Forms) {
  struct Case {
    std::string json;
    std::string preview;
  };
  // Keys come out sorted, so limit precedes path. In the last row 199 letters and two é make 201
  // characters: one é stays, then the ellipsis.
  const Case cases[] = {
      {R"({"path":"a.txt","limit":10})", "limit: 10, path: a.txt"},
      {R"("ls\npwd")", "ls pwd"},
      {R"("a\r\nb")", "a  b"},
      {R"({})", "{}"},
      {R"(null)", "null"},
      {R"([1,2])", "[1,2]"},
      {R"({"o":{"b":1,"a":[true]}})", R"(o: {"a":[true],"b":1})"},
      {"\"" + std::string(200, 'x') + "\"", std::string(200, 'x')},
      {"\"" + std::string(300, 'x') + "\"", std::string(200, 'x') + "\u2026"},
      {"\"" + std::string(199, 'x') + "\u00e9\u00e9\"", std::string(199, 'x') + "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(args_preview(*dovek_formats::json::parse(c.json)), c.preview) << c.json;
}

}  // namespace
}  // namespace dovek_core::events
