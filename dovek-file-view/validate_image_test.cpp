/*
 * Tests validate_image with small generated images: intact ones must pass, and cut, corrupted or
 * oversized ones must fail with a message. The oversized case is made by png_claiming, which
 * rewrites the header of a tiny PNG, so no large image has to be built.
 */
#include "dovek-file-view/validate_image.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/images.h"

namespace dovek_file_view {
namespace {

using dovek_testing::gif_image;
using dovek_testing::jpeg_image;
using dovek_testing::png_image;
using dovek_testing::webp_image;

// Writes big-endian, as PNG stores its integers: 10000 becomes the bytes 00 00 27 10.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A valid 1x1 PNG whose header claims other dimensions (the header CRC is not checked).
std::string png_claiming(uint32_t width, uint32_t height) {
  std::string png = png_image(1, 1);
  // The 8-byte signature and the chunk's length and type fields come first, which puts the width
  // at offset 16 and the height at 20.
  put_u32(png, 16, width);
  put_u32(png, 20, height);
  png[24] = 8;  // bit depth
  png[25] = 6;  // RGBA
  return png;
}

TEST(ValidateImageTest, AcceptsIntactImagesOfTheFourFormats) {
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::string>>{
           {"png", png_image(16, 9)},
           {"jpeg", jpeg_image(16, 9)},
           {"gif", gif_image()},
           {"webp", webp_image(16, 9)},
       }) {
    SCOPED_TRACE(name);
    auto ok = validate_image(bytes);
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
  }
}

TEST(ValidateImageTest, RefusesEverythingElse) {
  const std::string png = png_image(32, 32);
  const std::string webp = webp_image(32, 32);
  // Several cases keep a full signature, such as the first 12 bytes of the WebP, so they get past
  // format detection and must be refused later. The 10000 x 10000 header claims 400000000 bytes of
  // RGBA, above the limit of 268435456.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "just some text"},
      {"bmp", "BM" + std::string(60, '\0')},
      {"png signature only", png.substr(0, 8)},
      {"truncated png", png.substr(0, png.size() / 2)},
      {"png with corrupt data", png.substr(0, 40) + std::string(png.size() - 40, 'x')},
      {"webp signature only", webp.substr(0, 12)},
      {"truncated webp", webp.substr(0, webp.size() - 10)},
      {"gif header only", gif_image().substr(0, 13)},
      {"over the decoded size limit", png_claiming(10000, 10000)},
      {"zero width", png_claiming(0, 1)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto ok = validate_image(bytes);
    // Must be an ASSERT, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(ok.has_value());
    EXPECT_FALSE(ok.error().message.empty());
  }
}

}  // namespace
}  // namespace dovek_file_view
