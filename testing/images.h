#pragma once

// Small well-formed images for tests, made in memory. `seed` varies the pixels so that two
// images of one size differ.

#include <cstdint>
#include <string>

namespace dovek_testing {

std::string png_image(int width, int height, uint8_t seed = 0);
std::string jpeg_image(int width, int height, uint8_t seed = 0);
std::string webp_image(int width, int height, uint8_t seed = 0);
// A 1x1 GIF89a.
std::string gif_image();
// A PNG of exactly `size` bytes (at least 100): a tiny image padded with a private chunk that
// decoders skip.
std::string png_of_size(uint64_t size, uint8_t seed = 0);

}  // namespace dovek_testing
