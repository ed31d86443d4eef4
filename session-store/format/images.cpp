#include "session-store/format/images.h"

namespace dovek_session_store::format {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

constexpr size_t kCaptionChars = 256;

// The first `n` characters of UTF-8 text (continuation bytes never start a character).
std::string_view first_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

}  // namespace

IoError invalid_collection_error() { return IoError::custom(ErrorKind::Other, "Invalid image collection"); }

IoError invalid_screenshot_error() { return IoError::custom(ErrorKind::InvalidData, "Invalid screenshot collection"); }

bool is_collection_image_mime(std::string_view mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/webp" || mime == "image/gif";
}

std::expected<void, IoError> ScreenshotCollection::validate(uint64_t& bytes_left, uint64_t& images_left,
                                                            std::vector<CollectionItem>& items, PersistedImage image,
                                                            std::string_view caption) {
  if (bytes_left < image.byte_size || images_left == 0) return std::unexpected(invalid_screenshot_error());
  bytes_left -= image.byte_size;
  images_left -= 1;
  items.push_back(CollectionItem{std::string(first_chars(caption, kCaptionChars)), std::move(image)});
  return {};
}

}  // namespace dovek_session_store::format
