/*
 * Pins the JSON forms, the read errors and the import budgets of the image and spool records.
 * Written text is compared byte for byte, so a change in key order or in how an unset field is
 * written fails here. Reads go through the record_testing helpers, which parse the text into a
 * document first, and the exact error wording is part of what is checked.
 */
#include "session-store/records/format/images.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

// Has the 64-character length of a hex SHA-256, but no test here hashes real bytes.
const std::string kSha(64, 'f');

// The size is only the number stated in the record; no file stands behind it, so budget tests can
// pick it freely.
PersistedImage png(uint64_t size) {
  return PersistedImage{.mime = "image/png",
                        .path = kSha + ".png",
                        .byte_size = size,
                        .sha256 = kSha,
                        .detail = std::nullopt,
                        .name = std::nullopt};
}

TEST(ImagesTest, WrittenForms) {
  // Unset detail and name leave no keys behind, while the document below, which sets both, shows
  // them last.
  EXPECT_EQ(dovek_formats::to_json(png(3)),
            R"({"mime":"image/png","path":")" + kSha + R"(.png","byte_size":3,"sha256":")" + kSha + R"("})");
  PersistedImage doc{.mime = "application/pdf",
                     .path = kSha + ".pdf",
                     .byte_size = 9,
                     .sha256 = kSha,
                     .detail = ImageDetail::Auto,
                     .name = "spec sheet.pdf"};
  EXPECT_EQ(dovek_formats::to_json(doc), R"({"mime":"application/pdf","path":")" + kSha +
                                             R"(.pdf","byte_size":9,"sha256":")" + kSha +
                                             R"(","detail":"auto","name":"spec sheet.pdf"})");
  // Both optionals are unset, yet only image appears, as null; collection vanishes.
  EXPECT_EQ(dovek_formats::to_json(LinkedImage{"a.png", std::nullopt, std::nullopt}),
            R"({"href":"a.png","image":null})");
  EXPECT_EQ(dovek_formats::to_json(ImageCollection{ImageCollectionKind::Gallery, {}}),
            R"({"kind":"gallery","items":[]})");
  EXPECT_EQ(dovek_formats::to_json(SpoolPointer{"s/1.txt", 1, 0, 5}),
            R"({"path":"s/1.txt","head_bytes":1,"tail_bytes":0,"total_bytes":5})");

  // The byte 0xFE can never occur in UTF-8, so the path has no JSON string form and the writer
  // must return an error instead of text.
  auto bad = dovek_formats::try_to_json(SpoolPointer{std::string("s/\xfe"), 0, 0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(ImagesTest, ReadsBackWhatItWrites) {
  // The input has to be in the exact written form, without spaces and with keys in declared order,
  // because the output is compared with it. It also shows that an empty caption and a zero size
  // survive.
  record_testing::expect_data_round_trip<LinkedImage>(
      R"({"href":"h","image":{"mime":"image/gif","path":"p.gif","byte_size":1,"sha256":"s","detail":"low"},"collection":{"kind":"bundle","items":[{"caption":"","image":{"mime":"image/webp","path":"q.webp","byte_size":0,"sha256":"t"}}]}})");
  // In the array form the values go by position, and the trailing detail and name may be left off.
  auto arr = record_testing::read_data<PersistedImage>(R"(["image/png","p.png",3,"s"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_FALSE(arr->detail.has_value());
  EXPECT_FALSE(arr->name.has_value());
  // Reading is looser than writing: this text would be written back with "image":null added, so it
  // cannot go through the round-trip helper.
  auto only_href = record_testing::read_data<LinkedImage>(R"({"href":"h"})");
  ASSERT_TRUE(only_href.has_value());
  EXPECT_FALSE(only_href->image || only_href->collection);
  // Two elements are the least that work, since the image slot is required and the collection slot
  // is not.
  auto two = record_testing::read_data<LinkedImage>(R"(["h",null])");
  ASSERT_TRUE(two.has_value());
  // An explicit null reads as unset, although the writer leaves the key out.
  EXPECT_EQ(
      record_testing::data_error<PersistedImage>(R"({"mime":"m","path":"p","byte_size":1,"sha256":"s","detail":null})"),
      "ok");
}

TEST(ImagesTest, ReadErrors) {
  // When several fields are missing, the first in declared order is named: {"sha256":"s"} lacks
  // three and reports mime. A short array reports all 6 fields as expected although 4 would do,
  // and a repeated key is reported ahead of the fields still missing.
  const std::vector<record_testing::ErrorCase> cases = {
      {R"({"mime":"m","path":"p","sha256":"s"})", "missing field `byte_size`"},
      {R"({"sha256":"s"})", "missing field `mime`"},
      {R"({"mime":"m","path":"p","byte_size":1,"sha256":"s","detail":"HIGH"})",
       "unknown variant `HIGH`, expected one of `low`, `high`, `auto`"},
      {R"(["m","p",1])", "invalid length 3, expected struct PersistedImage with 6 elements"},
      {R"({"mime":"m","mime":"m"})", "duplicate field `mime`"},
      {R"({"mime":"m","path":5,"byte_size":1,"sha256":"s"})", "invalid type: integer `5`, expected path string"},
      {R"({"mime":"m","path":"p","byte_size":-1,"sha256":"s"})", "invalid value: integer `-1`, expected u64"},
      {"null", "invalid type: null, expected struct PersistedImage"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_testing::data_error<PersistedImage>(c.input), c.message) << c.input;

  EXPECT_EQ(record_testing::data_error<LinkedImage>(R"(["h"])"),
            "invalid length 1, expected struct LinkedImage with 3 elements");
  EXPECT_EQ(record_testing::data_error<LinkedImage>("5"), "invalid type: integer `5`, expected struct LinkedImage");
  EXPECT_EQ(record_testing::data_error<ImageCollection>("{}"), "missing field `kind`");
  EXPECT_EQ(record_testing::data_error<ImageCollection>(R"({"kind":"zip","items":[]})"),
            "unknown variant `zip`, expected `gallery` or `bundle`");
  // Null does not stand for an empty list; items must be a sequence.
  EXPECT_EQ(record_testing::data_error<ImageCollection>(R"({"kind":"gallery","items":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(record_testing::data_error<ImageCollection>(R"(["gallery"])"),
            "invalid length 1, expected struct ImageCollection with 2 elements");
  // The image is required here, so null is refused, unlike in LinkedImage.
  EXPECT_EQ(record_testing::data_error<CollectionItem>(R"({"caption":"c","image":null})"),
            "invalid type: null, expected struct PersistedImage");
  EXPECT_EQ(record_testing::data_error<CollectionItem>(R"({"image":["m","p",1,"s"]})"), "missing field `caption`");
  EXPECT_EQ(record_testing::data_error<CollectionItem>(R"(["c"])"),
            "invalid length 1, expected struct CollectionItem with 2 elements");
  EXPECT_EQ(record_testing::data_error<SpoolPointer>(R"({"path":"p","head_bytes":1,"total_bytes":2})"),
            "missing field `tail_bytes`");
  EXPECT_EQ(record_testing::data_error<SpoolPointer>(R"(["p",1,2])"),
            "invalid length 3, expected struct SpoolPointer with 4 elements");
}

// The refused values are near misses: another image type, a different case and a trailing space.
TEST(ImagesTest, CollectionMimeIsOneOfTheFourImageTypes) {
  for (std::string_view m : {"image/png", "image/jpeg", "image/webp", "image/gif"})
    EXPECT_TRUE(is_collection_image_mime(m));
  for (std::string_view m : {"application/pdf", "image/svg+xml", "IMAGE/PNG", "image/png "})
    EXPECT_FALSE(is_collection_image_mime(m));
  EXPECT_EQ(invalid_collection_error().message(), "Invalid image collection");
  EXPECT_EQ(invalid_collection_error().kind(), dovek_fs::io::ErrorKind::Other);
}

TEST(ScreenshotCollectionTest, AdmitsWithinBudgetsAndCutsCaptions) {
  // The first screenshot uses up all 10 bytes, which shows that an exact fit is admitted.
  uint64_t bytes = 10, count = 2;
  std::vector<CollectionItem> items;
  ASSERT_TRUE(ScreenshotCollection::validate(bytes, count, items, png(10), std::string(300, 'x')).has_value());
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].caption, std::string(256, 'x'));

  // Each "é" takes two bytes in UTF-8, so this caption is 512 bytes long and must come back whole
  // without its 257th character. A cut at 256 bytes would keep only 128 of them. The zero-byte
  // image still fits the spent byte budget.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "é";
  ASSERT_TRUE(ScreenshotCollection::validate(bytes, count, items, png(0), wide + "é").has_value());
  EXPECT_EQ(items[1].caption, wide);
  EXPECT_EQ(count, 0u);

  // A zero-byte image would fit, so it is the count of 0 that refuses this one.
  auto refused = ScreenshotCollection::validate(bytes, count, items, png(0), "late");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Invalid screenshot collection");
  EXPECT_EQ(refused.error().kind(), dovek_fs::io::ErrorKind::InvalidData);

  // Here the bytes refuse: 5 are needed and 4 are left, and neither budget may move.
  uint64_t small = 4, more = 5;
  EXPECT_FALSE(ScreenshotCollection::validate(small, more, items, png(5), "").has_value());
  EXPECT_EQ(small, 4u);
  EXPECT_EQ(more, 5u);
  EXPECT_EQ(items.size(), 2u);

  // No image left: the image is dropped and its bytes stay in the budget.
  uint64_t enough = 10, none = 0;
  EXPECT_FALSE(ScreenshotCollection::validate(enough, none, items, png(4), "").has_value());
  EXPECT_EQ(enough, 10u);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(items.size(), 2u);
}

}  // namespace
}  // namespace dovek_session_store::format
