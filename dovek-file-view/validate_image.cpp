/*
 * Checks images by decoding them and throwing the pixels away. detect picks the format from the
 * signature, then validate_webp handles WebP and validate_stb the other formats. Both read the
 * dimensions from the header and pass them to fits before they decode, so an oversized image is
 * refused before its pixels are allocated. validate_image uses the default limits, while
 * decode_within takes the caller's and also reports the type and dimensions.
 */
#include "dovek-file-view/validate_image.h"

#include <climits>
#include <optional>

#include "dynlib/stb_image.h"
#include "dynlib/webp.h"

namespace dovek_file_view {

namespace {

enum class Format { Png, Jpeg, Gif, Webp };

std::optional<Format> detect(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::Png;
  if (b.starts_with("\xFF\xD8\xFF")) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  return std::nullopt;
}

[[nodiscard]] std::unexpected<ImageError> image_error(std::string message) {
  return std::unexpected(ImageError{std::move(message)});
}

// The default side limit keeps both factors in fits below 2^32; a larger max_side would break the
// overflow reasoning there.
struct Limits {
  uint64_t max_side = UINT32_MAX;
  uint64_t max_bytes = kDecodedSizeLimit;
};

bool fits(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, const Limits& limits = {}) {
  if (width > limits.max_side || height > limits.max_side) return false;
  // Each factor is below 2^32, so the first product cannot overflow; the second is checked.
  uint64_t pixels = width * height;
  // Dividing the limit avoids a second product that could overflow. With the default limit and 4
  // bytes per pixel, 67108864 pixels are allowed: 8192 x 8192 just fits, 10000 x 10000 does not.
  // bytes_per_pixel must not be 0.
  return pixels <= limits.max_bytes / bytes_per_pixel;
}

// Checks a PNG, JPEG or GIF through stb_image. The width and height pointers are optional and are
// written only on success.
[[nodiscard]] std::expected<void, ImageError> validate_stb(std::string_view bytes, Format format,
                                                           const Limits& limits = {}, int* width = nullptr,
                                                           int* height = nullptr) {
  auto lib = dovek_dynlib::stb_image();
  if (!lib) return image_error(lib.error().message);
  const dovek_dynlib::StbImage& stb = **lib;
  auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // Both public functions refuse input above INT_MAX before this point, so the cast keeps the
  // length.
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, channels = 0;
  if (stb.stbi_info_from_memory(data, len, &w, &h, &channels) == 0) {
    const char* why = stb.stbi_failure_reason();
    return image_error(why != nullptr ? why : "unreadable image header");
  }
  // GIF frames always decode to four channels; 16-bit PNG samples take two bytes each.
  uint64_t per_pixel = format == Format::Gif ? 4 : static_cast<uint64_t>(channels);
  if (format == Format::Png && stb.stbi_is_16_bit_from_memory(data, len) != 0) per_pixel *= 2;
  // Zero needs its own test: a width of 0 makes 0 pixels, which fits would accept.
  if (w <= 0 || h <= 0 || !fits(static_cast<uint64_t>(w), static_cast<uint64_t>(h), per_pixel, limits)) {
    return image_error("image dimensions exceed the decoded size limit");
  }
  int dw = 0, dh = 0, dc = 0;
  // The last argument, 0, keeps the channel count of the image instead of converting to a fixed
  // one.
  stbi_uc* pixels = stb.stbi_load_from_memory(data, len, &dw, &dh, &dc, 0);
  if (pixels == nullptr) {
    const char* why = stb.stbi_failure_reason();
    return image_error(why != nullptr ? why : "image could not be decoded");
  }
  stb.stbi_image_free(pixels);
  if (width) *width = dw;
  if (height) *height = dh;
  return {};
}

// Still images and animations take different decoder calls, but share the header and size checks.
// Unlike validate_stb, this sets the dimensions before decoding, so they mean something only when
// the call succeeds.
[[nodiscard]] std::expected<void, ImageError> validate_webp(std::string_view bytes, const Limits& limits = {},
                                                            int* width = nullptr, int* height = nullptr) {
  auto lib = dovek_dynlib::webp();
  if (!lib) return image_error(lib.error().message);
  const dovek_dynlib::Webp& wp = **lib;
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (wp.WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return image_error("invalid WebP header");
  if (features.width <= 0 || features.height <= 0 ||
      !fits(static_cast<uint64_t>(features.width), static_cast<uint64_t>(features.height), /*bytes_per_pixel=*/4,
            limits)) {
    return image_error("image dimensions exceed the decoded size limit");
  }
  if (width) *width = features.width;
  if (height) *height = features.height;
  // WebPDecodeRGBA handles still images only; animations need the WebPAnimDecoder calls below.
  if (features.has_animation == 0) {
    int w = 0, h = 0;
    uint8_t* pixels = wp.WebPDecodeRGBA(data, bytes.size(), &w, &h);
    if (pixels == nullptr) return image_error("WebP image could not be decoded");
    wp.WebPFree(pixels);
    return {};
  }
  // An animation is decoded frame by frame onto one canvas of the checked size.
  WebPData webp{data, bytes.size()};
  WebPAnimDecoderOptions options;
  if (wp.WebPAnimDecoderOptionsInit(&options) == 0) return image_error("WebP decoder unavailable");
  WebPAnimDecoder* decoder = wp.WebPAnimDecoderNew(&webp, &options);
  if (decoder == nullptr) return image_error("WebP animation could not be decoded");
  bool ok = true;
  while (ok && wp.WebPAnimDecoderHasMoreFrames(decoder) != 0) {
    // The frame points into a buffer owned by the decoder, so it is not freed here.
    uint8_t* frame = nullptr;
    int timestamp = 0;
    ok = wp.WebPAnimDecoderGetNext(decoder, &frame, &timestamp) != 0;
  }
  // Deleted before ok is examined, so that a failed frame releases the decoder too.
  wp.WebPAnimDecoderDelete(decoder);
  if (!ok) return image_error("WebP animation could not be decoded");
  return {};
}

}  // namespace

std::expected<void, ImageError> validate_image(std::string_view bytes) {
  auto format = detect(bytes);
  if (!format) return image_error("unsupported image format");
  // stb_image takes the length as an int, so larger input has to stop here.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return image_error("image too large to decode");
  if (*format == Format::Webp) return validate_webp(bytes);
  return validate_stb(bytes, *format);
}

std::expected<DecodedImage, ImageError> decode_within(std::string_view bytes, uint32_t max_side, uint64_t max_bytes) {
  auto format = detect(bytes);
  // GIF is refused with the same message as an unknown format, which leaves PNG, JPEG and WebP for
  // the type chosen below.
  if (!format || *format == Format::Gif) return image_error("unsupported image format");
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return image_error("image too large to decode");
  Limits limits{max_side, max_bytes};
  int w = 0, h = 0;
  auto checked =
      *format == Format::Webp ? validate_webp(bytes, limits, &w, &h) : validate_stb(bytes, *format, limits, &w, &h);
  if (!checked) return std::unexpected(checked.error());
  std::string_view mime = *format == Format::Png ? "image/png" : *format == Format::Jpeg ? "image/jpeg" : "image/webp";
  // A successful check has already refused zero and negative dimensions, so the casts keep the
  // values.
  return DecodedImage{mime, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace dovek_file_view
