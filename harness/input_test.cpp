/*
 * Exercises input checking at the edges of each limit, then compares the JSON rendered for each
 * agent with exact expected text. The limit cases run from a table whose rows name the expected
 * error, and the rendering cases cover text alone, text with an image, and an image alone.
 */
#include "harness/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dovek_harness {

namespace {

using dovek_harness::input::Image;
using dovek_harness::input::Input;

// The bytes are plain x characters, not real images, which is enough because the check looks at
// the declared type and the length.
std::vector<Image> images(size_t count, size_t bytes, const char* type = "image/png") {
  return std::vector<Image>(count, Image{type, std::string(bytes, 'x')});
}

TEST(NativeInput, LimitsOfTextAndImages) {
  const std::string enter = "Enter a message or attach a file", types = "Use PNG, JPEG, GIF or WebP images",
                    size = "Each image must be nonempty and at most 5 MiB",
                    many = "Attach at most ten images totaling 20 MiB";
  // Limits are tested in pairs where possible, the largest accepted value and the next one:
  // 2,097,152 bytes of text pass and 2,097,153 fail. The blank text includes U+3000, a space
  // outside ASCII, so trimming has to know Unicode white space.
  const struct {
    const char* name;
    std::string text;
    std::vector<Image> images;
    std::string error;  // empty: accepted
  } cases[] = {
      {"blank text alone", " \n\t\u3000", {}, enter},
      {"blank text with an image", " \n", images(1, 1), ""},
      {"text of 2 MiB", std::string(2'097'152, 'a'), {}, ""},
      {"one byte more", std::string(2'097'153, 'a'), {}, enter},
      {"an image of 5 MiB", "t", images(1, 5'242'880), ""},
      {"an empty image", "t", images(1, 0), size},
      {"an image over 5 MiB", "t", images(1, 5'242'881), size},
      {"ten of 2 MiB", "t", images(10, 2'097'152), ""},
      {"eleven", "t", images(11, 1), many},
      {"five of 5 MiB", "t", images(5, 5'242'880), many},
      {"upper-case type", "t", images(1, 1, "image/PNG"), types},
      {"jpg", "t", images(1, 1, "image/jpg"), types},
      {"an eleventh of a wrong type", "t",
       [] {
         // Ten valid images fill the count, so the eleventh breaks both the count and the type
         // rule; the expected error fixes which is reported first.
         auto v = images(10, 1);
         v.push_back(Image{"image/bmp", "x"});
         return v;
       }(),
       types},
  };
  for (const auto& c : cases) {
    auto made = Input::make(c.text, c.images);
    if (c.error.empty()) {
      // The assertion ends the test here, since the next line reads a value that a refused input
      // doesn't have.
      ASSERT_TRUE(made) << c.name << ": " << made.error().text();
      // For " \n" with an image this shows that blank text is kept and not trimmed away.
      EXPECT_EQ(made->text, c.text) << c.name;
    } else {
      ASSERT_FALSE(made) << c.name;
      EXPECT_EQ(made.error().text(), c.error) << c.name;
    }
  }
}

TEST(NativeInput, EachAgentsForm) {
  auto text_only = Input::make("hi", {});
  ASSERT_TRUE(text_only);
  // Whole dumps are compared, so the order of keys and items counts as well as their values.
  EXPECT_EQ(text_only->codex().dump(), R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(text_only->claude().dump(), R"([{"text":"hi","type":"text"}])");
  EXPECT_EQ(text_only->pi_images().dump(), "[]");
  // The three bytes "abc" encode to "YWJj", with no padding. The text comes first for Codex and
  // last for Claude.
  auto both = Input::make("hi", {Image{"image/png", "abc"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->codex().dump(),
            R"([{"text":"hi","type":"text"},{"type":"image","url":"data:image/png;base64,YWJj"}])");
  EXPECT_EQ(
      both->claude().dump(),
      R"([{"source":{"data":"YWJj","media_type":"image/png","type":"base64"},"type":"image"},{"text":"hi","type":"text"}])");
  EXPECT_EQ(both->pi_images().dump(), R"([{"data":"YWJj","mimeType":"image/png","type":"image"}])");
  // One item each means that the image is there and no empty text item was added.
  auto image_only = Input::make("", {Image{"image/webp", "ab"}});
  ASSERT_TRUE(image_only);
  EXPECT_EQ(image_only->codex().as_array().size(), 1u);
  EXPECT_EQ(image_only->claude().as_array().size(), 1u);
}

}  // namespace

}  // namespace dovek_harness
