#include "harness/driver.h"

#include <gtest/gtest.h>

#include "formats/json_value.h"

namespace {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

TEST(PiModelImages, InputKindsOfTheModelObject) {
  const struct {
    const char* name;
    Value model;
    bool images;
  } cases[] = {
      {"text and image", Object{{"id", "p/m"}, {"input", Array{"text", "image"}}}, true},
      {"image after another kind", Object{{"input", Array{1, "image"}}}, true},
      {"text only", Object{{"input", Array{"text"}}}, false},
      {"input missing", Object{{"id", "p/m"}}, false},
      {"input not an array", Object{{"input", "image"}}, false},
      {"input an object", Object{{"input", Object{{"image", true}}}}, false},
      {"input null", Object{{"input", nullptr}}, false},
      {"input empty", Object{{"input", Array{}}}, false},
      {"upper case", Object{{"input", Array{"IMAGE"}}}, false},
      {"trailing space", Object{{"input", Array{"image "}}}, false},
      {"nested array", Object{{"input", Array{Array{"image"}}}}, false},
      {"model not an object", Array{"image"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dovek_harness::driver::input_has_image(c.model.find("input")), c.images) << c.name;
  }
  EXPECT_FALSE(dovek_harness::driver::input_has_image(nullptr));
}

}  // namespace
