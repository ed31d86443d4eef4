/*
 * Pins the encoded bytes of the generate request, the messages of failed decoding, and the tables
 * that turn ratios and file extensions into numbers. Exact bytes matter because receipts keep
 * requests in this form.
 */
#include "dovek-tools/service/image_gen/request.h"

#include <gtest/gtest.h>

namespace dovek_tools::image_gen {
namespace {

using dovek_formats::protobuf::decode;
using dovek_formats::protobuf::encode;

TEST(GenerateImageRequest, EncodesInNumberOrder) {
  GenerateImageRequest r{.organization_id = "org",
                         .operation_id = "op",
                         .model = std::string(kImageModel),
                         .prompt = "cat",
                         .reference_file_ids = {},
                         .aspect_ratio = 1,
                         .resolution = kResolution,
                         .output_format = 2,
                         .filename = "cat"};
  std::string bytes = encode(r);
  // A tag is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x30 is
  // field 6 as a varint. The model's length 0x12 is 18. The literals are split before "cat"
  // because a hex escape would otherwise swallow the hex digits c and a.
  EXPECT_EQ(bytes, std::string("\x0a\x03org\x12\x02op\x1a\x12gemini-3-pro-image\x22\x03"
                               "cat\x30\x01\x38\x01\x40\x02"
                               "\x4a\x03"
                               "cat"));
  // No references: no field 5, and none when read back.
  EXPECT_EQ(decode<GenerateImageRequest>(bytes).value(), r);
  r.reference_file_ids = {"f1", "f2"};
  EXPECT_EQ(decode<GenerateImageRequest>(encode(r)).value().reference_file_ids, r.reference_file_ids);
  // Empty strings, an empty list and unset optionals are all left out, so a default request has no
  // bytes.
  EXPECT_EQ(encode(GenerateImageRequest{}), "");
}

TEST(GenerateImageRequest, DecodeErrors) {
  struct Case {
    // The explicit lengths keep the zero byte of "\x00", which a plain C string would end at. Tag
    // 0x32 is field 6 with wire type 2 instead of 0, and 0x0e is field 1 with the undefined type
    // 6. An empty error means decoding succeeds; 0x58 there is the unknown field 11.
    std::string bytes, error;
  } cases[] = {
      {std::string("\x22\x02\xff\xfe", 4),
       "failed to decode Protobuf message: GenerateImageRequest.prompt: invalid string value: data is not UTF-8 "
       "encoded"},
      {std::string("\x30\x03", 2), ""},
      {std::string("\x32\x01\x01", 3),
       "failed to decode Protobuf message: GenerateImageRequest.aspect_ratio: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {std::string("\x00", 1), "failed to decode Protobuf message: invalid tag value: 0"},
      {std::string("\x0e", 1), "failed to decode Protobuf message: invalid wire type value: 6"},
      // Unknown fields are skipped.
      {std::string("\x58\x05\x4a\x01x", 5), ""},
  };
  for (const auto& c : cases) {
    auto r = decode<GenerateImageRequest>(c.bytes);
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
  }
}

TEST(GenerateImageRequest, ValueTables) {
  struct Ratio {
    std::optional<std::string> in;
    // No value means that the ratio must be refused.
    std::optional<int32_t> out;
  } ratios[] = {{std::nullopt, 1}, {"4:5", 1}, {"1:1", 2}, {"9:16", 8}, {"21:9", 10}, {"16:10", std::nullopt}};
  for (const auto& r : ratios) {
    auto v = aspect_ratio_value(r.in);
    EXPECT_EQ(v ? std::optional<int32_t>(*v) : std::nullopt, r.out);
    if (!v) {
      EXPECT_EQ(v.error(), "Unsupported image aspect ratio");
    }
  }
  EXPECT_EQ(output_format("a/b.PNG").value(), 1);
  EXPECT_EQ(output_format("a/b.JPEG").value(), 2);
  EXPECT_EQ(output_format("b.jpg").value(), 2);
  EXPECT_EQ(output_format("b.webp").error(), "output_path must end in .png, .jpg or .jpeg");
  // The bare name "png" has no extension, so it fails like an unsupported one.
  EXPECT_EQ(output_format("png").error(), "output_path must end in .png, .jpg or .jpeg");
}

}  // namespace
}  // namespace dovek_tools::image_gen
