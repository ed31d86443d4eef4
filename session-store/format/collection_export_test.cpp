/*
 * Exports real collections into a temporary directory and checks the resulting files byte by byte.
 * The first test covers the limits and their messages, the second the gallery page with its
 * escaping and caption cut, and the third the zip layout, entry names and repeatability. The
 * images are first stored as snapshots for the same transcript, because the export reads them back
 * from there.
 */
#include "session-store/format/collection_export.h"

#include <gtest/gtest.h>

#include "formats/base64.h"
#include "session-store/image.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_session_store::format {
namespace {

namespace fs = std::filesystem;

using dovek_testing::read_file;

class ExportTest : public ::testing::Test {
 protected:
  // Stores the bytes as a snapshot and gives the record that refers to them; value() throws on a
  // failed snapshot, which ends the test at its cause.
  PersistedImage stored(const std::string& bytes, std::string mime = "image/png") {
    return image::snapshot_image(transcript, bytes, mime, /*detail=*/std::nullopt).value();
  }
  ImageCollection of(ImageCollectionKind kind, std::vector<CollectionItem> items) { return {kind, std::move(items)}; }
  // Folds success into "ok", so that both outcomes can be compared as strings.
  std::string error(const ImageCollection& c) {
    auto r = export_collection(c, transcript);
    return r ? "ok" : r.error().message();
  }

  dovek_testing::TempDir dir;
  // Initialised from dir, so it has to stay declared after it. Only the path is needed; the
  // fixture writes no transcript there.
  fs::path transcript = dir.path() / "20250101T000000Z-s.jsonl";
};

TEST_F(ExportTest, CollectionsOutsideTheLimitsAreRefused) {
  auto png = stored(dovek_testing::png_image(2, 2));
  EXPECT_EQ(error(of(ImageCollectionKind::Gallery, {})), "Invalid image collection");
  // One more than kMaxCollectionItems; the count alone refuses it, before an image is read.
  EXPECT_EQ(error(of(ImageCollectionKind::Bundle, std::vector<CollectionItem>(33, {"c", png}))),
            "Invalid image collection");
  // The first item is good and the second is not, so one bad media type refuses the whole
  // collection. The type is matched by case, as "image/PNG" shows.
  for (const char* mime : {"image/svg+xml", "image/PNG"}) {
    auto odd = png;
    odd.mime = mime;
    EXPECT_EQ(error(of(ImageCollectionKind::Gallery, {{"c", png}, {"c", odd}})), "Invalid image collection") << mime;
  }
  auto eight = stored(dovek_testing::png_of_size(8 << 20, 1));
  auto eight2 = stored(dovek_testing::png_of_size(8 << 20, 2));
  auto eight3 = stored(dovek_testing::png_of_size(8 << 20, 3));
  // Each image is within bounds, but together they ask for 24 MiB against a budget of 20 MiB: the
  // third is one too many.
  EXPECT_EQ(error(of(ImageCollectionKind::Bundle, {{"", eight}, {"", eight2}, {"", eight3}})),
            "image sidecar exceeds provider size limit");
  auto ten = stored(dovek_testing::png_of_size(10 << 20, 4));
  auto ten2 = stored(dovek_testing::png_of_size(10 << 20, 5));
  // Twice 10 MiB is exactly 20971520 bytes, so the budget is inclusive.
  EXPECT_EQ(error(of(ImageCollectionKind::Bundle, {{"", ten}, {"", ten2}})), "ok");
}

TEST_F(ExportTest, GalleryIsOneSelfContainedPage) {
  std::string gif = dovek_testing::gif_image();
  auto img = stored(gif, "image/gif");
  auto path =
      export_collection(of(ImageCollectionKind::Gallery, {{"<script>\"x\" & 'y'</script>", img}}), transcript).value();
  std::string page = read_file(path);
  std::string b64;
  dovek_formats::append_base64(b64, gif);
  // Quotes, angle brackets and the ampersand are escaped and the apostrophes are not; the same
  // escaped text serves as alt text and as visible caption.
  std::string caption = "&lt;script&gt;&quot;x&quot; &amp; 'y'&lt;/script&gt;";
  // Spelled out again instead of shared with the exporter, so that an edit to the page head fails
  // here.
  std::string head =
      "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'><meta "
      "http-equiv='Content-Security-Policy' content=\"default-src 'none'; img-src data:; style-src "
      "'unsafe-inline'\"><title>Screenshot gallery</title><style>body{font:1rem "
      "system-ui}img{max-width:100%;height:auto}figure{margin:1rem}</style>";
  EXPECT_EQ(head.size(), 321u);
  EXPECT_EQ(page, head + "<figure><img alt=\"" + caption + "\" src=\"data:image/gif;base64," + b64 + "\"><figcaption>" +
                      caption + "</figcaption></figure>");
  EXPECT_EQ(path.parent_path(), image::sidecar_dir(transcript));
  EXPECT_EQ(path.extension(), ".html");
  // The export is readable and writable for its owner and closed to group and others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::string long_caption;
  // Each é takes two bytes, so 256 characters are 512 bytes of the 600. The closing quote and tag
  // in the searches prove that nothing follows the cut.
  for (int i = 0; i < 300; ++i) long_caption += "\xc3\xa9";
  std::string cut =
      read_file(export_collection(of(ImageCollectionKind::Gallery, {{long_caption, img}}), transcript).value());
  EXPECT_NE(cut.find("alt=\"" + long_caption.substr(0, 512) + "\""), std::string::npos);
  EXPECT_NE(cut.find("<figcaption>" + long_caption.substr(0, 512) + "</figcaption>"), std::string::npos);
  // An empty caption still writes the alt attribute.
  EXPECT_NE(read_file(export_collection(of(ImageCollectionKind::Gallery, {{"", img}}), transcript).value())
                .find("alt=\"\" src="),
            std::string::npos);
}

TEST_F(ExportTest, BundleIsAStableZipWithSafeNames) {
  auto a = stored(dovek_testing::png_image(2, 2, 1));
  auto b = stored(dovek_testing::png_image(2, 2, 2));
  // Twelve items take the position to two digits, and the repeated image shows that duplicates are
  // allowed. Items 4 to 11 keep no name and fall back to "image".
  std::vector<CollectionItem> items(12, {"cap", b});
  items[0] = {"cap", a};
  // The names cover a plain one, one with separators, one with a letter and an emoji beyond ASCII,
  // and one above the 160 character limit.
  items[0].image.name = "shot.png";
  items[1].image.name = "a/b:c.png";
  items[2].image.name = "caf\xc3\xa9 \xf0\x9f\x98\x80.png";
  items[3].image.name = std::string(200, 'n');
  auto bundle = of(ImageCollectionKind::Bundle, items);
  auto path = export_collection(bundle, transcript).value();
  EXPECT_EQ(path.extension(), ".zip");
  std::string bytes = read_file(path);

  // Walk the local headers: stored entries, name flag, then the central directory.
  auto u16 = [&](size_t at) {
    // Without the unsigned casts a byte of 0x80 or more could turn negative and fill the upper
    // bits of the result.
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                             << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::pair<std::string, size_t>> entries;
  std::vector<uint32_t> flags;
  size_t at = 0;
  // A local header has 30 fixed bytes, then the name, then the data. The walk can step by the
  // stored size as nothing is compressed, and it ends at the first other signature.
  while (at + 30 <= bytes.size() && u32(at) == 0x04034b50) {
    EXPECT_EQ(u16(at + 8), 0u) << "stored";
    EXPECT_EQ(u16(at + 12), 0x21u) << "1980-01-01";
    size_t size = u32(at + 18), name_len = u16(at + 26);
    EXPECT_EQ(u16(at + 28), 0u) << "no extra fields";
    flags.push_back(u16(at + 6));
    entries.emplace_back(bytes.substr(at + 30, name_len), size);
    at += 30 + name_len + size;
  }
  EXPECT_EQ(u32(at), 0x02014b50u) << "the central directory follows";
  EXPECT_EQ(u32(at + 38) >> 16, 0100644u);
  // Only the name with bytes beyond ASCII sets the UTF-8 flag.
  EXPECT_EQ(flags[2], 0x0800u);
  EXPECT_EQ(flags[0], 0u);
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[0].first, "01-shot.png");
  EXPECT_EQ(entries[0].second, a.byte_size);
  EXPECT_EQ(entries[1].first, "02-a_b_c.png");
  EXPECT_EQ(entries[2].first, "03-caf\xc3\xa9 _.png");
  EXPECT_EQ(entries[3].first, "04-" + std::string(160, 'n'));
  EXPECT_EQ(entries[11].first, "12-image");

  // The same collection gives the same file; captions are not part of a bundle.
  EXPECT_EQ(export_collection(bundle, transcript).value(), path);
  // The second export wrote to the same path; the content must be unchanged as well.
  EXPECT_EQ(read_file(path), bytes);
  bundle.items[5].caption = "changed";
  EXPECT_EQ(export_collection(bundle, transcript).value(), path);
  auto gallery = of(ImageCollectionKind::Gallery, {{"one", a}});
  auto first = export_collection(gallery, transcript).value();
  // Here the caption is part of the page, so changing it changes the digest and thus the path.
  gallery.items[0].caption = "two";
  EXPECT_NE(export_collection(gallery, transcript).value(), first);
}

}  // namespace
}  // namespace dovek_session_store::format
