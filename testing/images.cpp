/*
 * Builds image files as byte strings in memory. The PNG, JPEG and WebP functions encode the same
 * generated pixels and throw when the encoder reports failure. stb delivers its output through the
 * append callback, while libwebp returns a buffer of its own that is copied and freed. png_of_size
 * enlarges a 1x1 PNG to a requested length.
 */
#include "testing/images.h"

#include <stb_image_write.h>
#include <webp/encode.h>

#include <stdexcept>
#include <vector>

namespace dovek_testing {

namespace {

std::vector<uint8_t> pixels(int width, int height, uint8_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  // Values wrap at 256: byte 40 with seed 1 is 280 + 31 = 311, stored as 55. As 31 is odd, two
  // different seeds differ in every byte.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 + seed * 31);
  return rgb;
}

// stb may call this several times for one image, so it appends; `context` is the string whose
// address was passed to the encoder.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// Most significant byte first, as PNG stores its integers: 300 becomes 00 00 01 2C.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

std::string png_image(int width, int height, uint8_t seed) {
  std::string out;
  auto rgb = pixels(width, height, seed);
  if (stbi_write_png_to_func(append, &out, width, height, 3, rgb.data(), width * 3) == 0) {
    throw std::runtime_error("png encoding failed");
  }
  return out;
}

std::string jpeg_image(int width, int height, uint8_t seed) {
  std::string out;
  auto rgb = pixels(width, height, seed);
  if (stbi_write_jpg_to_func(append, &out, width, height, 3, rgb.data(), 90) == 0) {
    throw std::runtime_error("jpeg encoding failed");
  }
  return out;
}

std::string webp_image(int width, int height, uint8_t seed) {
  auto rgb = pixels(width, height, seed);
  uint8_t* data = nullptr;
  size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &data);
  if (size == 0) throw std::runtime_error("webp encoding failed");
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

std::string gif_image() {
  static const unsigned char kGif[] = {'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04,
                                       0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  // The explicit size is needed because the data holds zero bytes, at which a plain C string would
  // end.
  return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
}

std::string png_of_size(uint64_t size, uint8_t seed) {
  std::string png = png_image(/*width=*/1, /*height=*/1, seed);
  const size_t iend = png.size() - 12;  // the IEND chunk is the last 12 bytes
  if (size < png.size() + 12) throw std::runtime_error("png_of_size: size too small");
  std::string chunk;
  // The added chunk costs 12 bytes besides its payload: length, type and CRC of 4 each. If the
  // tiny image had 70 bytes, a size of 100 would leave a payload of 18. The check above keeps this
  // subtraction from wrapping.
  uint64_t payload = size - png.size() - 12;
  put_u32(chunk, static_cast<uint32_t>(payload));
  chunk += "prVt";
  chunk.append(payload, static_cast<char>(seed));
  put_u32(chunk, 0);  // decoders skip the CRC of chunks they do not know
  // Goes in before IEND, which must stay the last chunk of a PNG.
  png.insert(iend, chunk);
  return png;
}

}  // namespace dovek_testing
