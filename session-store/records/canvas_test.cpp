/*
 * Checks how a canvas reference is read and written: object and array forms, exact error texts,
 * and a path that cannot be written as JSON.
 */
#include "session-store/records/canvas.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::canvas {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

TEST(CanvasRecord, RoundTripAndArrayForm) {
  expect_data_round_trip<CanvasReference>(R"({"id":"c1","title":"Plan / draft","path":"/home/u/canvas/c1.md"})");
  // The array form carries no keys, so its values are matched by place: id, title, path.
  // Reordering the fields in the codec would change what this reads.
  auto arr = read_data<CanvasReference>(R"(["c1","T","/p"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(*arr, (CanvasReference{"c1", "T", "/p"}));
}

TEST(CanvasRecord, RefusesUnknownKeys) {
  // An unknown or repeated key is reported before missing fields: {"kind":"x"} lacks all three
  // required keys, yet the error names `kind`.
  const ErrorCase cases[] = {
      {R"({"id":"c1","title":"T","path":"/p","kind":"x"})",
       "unknown field `kind`, expected one of `id`, `title`, `path`"},
      {R"({"kind":"x"})", "unknown field `kind`, expected one of `id`, `title`, `path`"},
      {R"({"id":"c1","title":"T"})", "missing field `path`"},
      {R"({"title":"T","path":"/p"})", "missing field `id`"},
      {R"({"id":"c1","id":"c2"})", "duplicate field `id`"},
      {R"({"id":"c1","title":"T","path":1})", "invalid type: integer `1`, expected path string"},
      {R"(["c1","T"])", "invalid length 2, expected struct CanvasReference with 3 elements"},
      {R"("c1")", "invalid type: string \"c1\", expected struct CanvasReference"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<CanvasReference>(c.input), c.message) << c.input;
}

TEST(CanvasRecord, PathThatIsNotUtf8FailsTheWrite) {
  // The byte 0xff never occurs in valid UTF-8. The write must report an error, not put altered
  // text in place of the path.
  auto r = dovek_formats::try_to_json(CanvasReference{"c1", "T", std::filesystem::path("/tmp/\xff.md")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace dovek_session_store::canvas
