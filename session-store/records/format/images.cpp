/*
 * Maps the image and spool records to their JSON fields and builds the item list of an imported
 * screenshot collection. Each describe function lists a type's fields, and the codec macros at the
 * end turn those lists into readers and writers. Screenshots pass through validate one at a time,
 * with the caller holding the two budgets and the list between calls.
 */
#include "session-store/records/format/images.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_session_store::format {

constexpr auto describe(dovek_formats::tag_t<PersistedImage>) {
  using namespace dovek_formats;
  // The order here is both the order of the written keys and the order of the array form. A field
  // declared with plain opt is left out when unset, so a record without detail and name ends after
  // "sha256".
  return record<PersistedImage>("PersistedImage", req("mime", &PersistedImage::mime),
                                req("path", &PersistedImage::path), req("byte_size", &PersistedImage::byte_size),
                                req("sha256", &PersistedImage::sha256), opt("detail", &PersistedImage::detail),
                                opt("name", &PersistedImage::name));
}

constexpr auto describe(dovek_formats::tag_t<SpoolPointer>) {
  using namespace dovek_formats;
  return record<SpoolPointer>(
      "SpoolPointer", req("path", &SpoolPointer::path), req("head_bytes", &SpoolPointer::head_bytes),
      req("tail_bytes", &SpoolPointer::tail_bytes), req("total_bytes", &SpoolPointer::total_bytes));
}

constexpr auto describe(dovek_formats::tag_t<CollectionItem>) {
  using namespace dovek_formats;
  return record<CollectionItem>("CollectionItem", req("caption", &CollectionItem::caption),
                                req("image", &CollectionItem::image));
}

constexpr auto describe(dovek_formats::tag_t<ImageCollection>) {
  using namespace dovek_formats;
  return record<ImageCollection>("ImageCollection", req("kind", &ImageCollection::kind),
                                 req("items", &ImageCollection::items));
}

constexpr auto describe(dovek_formats::tag_t<LinkedImage>) {
  using namespace dovek_formats;
  // The two flags treat image differently from collection: it is written as null when unset, and
  // the array form must hold its slot. So ["h",null] reads while ["h"] is refused, yet an object
  // may still omit the key.
  return record<LinkedImage>("LinkedImage", req("href", &LinkedImage::href),
                             opt("image", &LinkedImage::image, kWriteNull | kSeqRequired),
                             opt("collection", &LinkedImage::collection));
}

}  // namespace dovek_session_store::format

namespace dovek_session_store::format {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

constexpr size_t kCaptionChars = 256;

// The first `n` characters of UTF-8 text (continuation bytes never start a character).
}  // namespace

IoError invalid_collection_error() { return IoError::custom(ErrorKind::Other, "Invalid image collection"); }

IoError invalid_screenshot_error() { return IoError::custom(ErrorKind::InvalidData, "Invalid screenshot collection"); }

bool is_collection_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

std::expected<void, IoError> ScreenshotCollection::validate(uint64_t& bytes_left, uint64_t& images_left,
                                                            std::vector<CollectionItem>& items, PersistedImage image,
                                                            std::string_view caption) {
  // Both budgets are checked before either is spent: a refused image costs nothing.
  if (bytes_left < image.byte_size || images_left == 0) return std::unexpected(invalid_screenshot_error());
  // The test above makes this subtraction unable to wrap. With 10 bytes left, a 10-byte image fits
  // and leaves 0, after which only zero-byte images can still pass.
  bytes_left -= image.byte_size;
  images_left -= 1;
  // The cut counts characters, not bytes, so 256 two-byte characters keep all 512 bytes. The image
  // is moved only here, after its byte_size has been read.
  items.push_back(CollectionItem{std::string(dovek_text::first_chars(caption, kCaptionChars)), std::move(image)});
  return {};
}

}  // namespace dovek_session_store::format

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::PersistedImage);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::SpoolPointer);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::CollectionItem);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::ImageCollection);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::format::LinkedImage);
