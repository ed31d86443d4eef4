#pragma once

// Whether bytes are an image the file viewer can show: PNG, JPEG, GIF or WebP that its decoder
// accepts whole.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dovek_file_view {

// Decoded pixels may take at most this much memory; larger images are refused before decoding.
inline constexpr uint64_t kDecodedSizeLimit = 268'435'456;  // 256 MiB

struct ImageError {
  std::string message;
};

// Identifies the format from the content and decodes the image; any other format, truncated or
// corrupt data, or a decoder failure is an error carrying the decoder's reason.
std::expected<void, ImageError> validate_image(std::string_view bytes);

}  // namespace dovek_file_view
