#pragma once

// stb_image: checks that PNG, JPEG and GIF images decode.

#include <stb_image.h>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct StbImage {
  decltype(&::stbi_failure_reason) stbi_failure_reason;
  decltype(&::stbi_image_free) stbi_image_free;
  decltype(&::stbi_info_from_memory) stbi_info_from_memory;
  decltype(&::stbi_is_16_bit_from_memory) stbi_is_16_bit_from_memory;
  decltype(&::stbi_load_from_memory) stbi_load_from_memory;
};

// libstb.so.0, opened on the first call.
[[nodiscard]] std::expected<const StbImage*, Error> stb_image();

}  // namespace dovek_dynlib
