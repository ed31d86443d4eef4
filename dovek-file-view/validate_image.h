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
[[nodiscard]] std::expected<void, ImageError> validate_image(std::string_view bytes);

struct DecodedImage {
  std::string_view mime;  // "image/png", "image/jpeg" or "image/webp"
  uint32_t width = 0;
  uint32_t height = 0;
};

// A PNG, JPEG or WebP decoded whole, with each side at most `max_side` and its pixels at most
// `max_bytes`; the limits are checked from the header before any pixel memory is taken.
[[nodiscard]] std::expected<DecodedImage, ImageError> decode_within(std::string_view bytes, uint32_t max_side,
                                                                    uint64_t max_bytes);

}  // namespace dovek_file_view
