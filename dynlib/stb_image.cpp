/*
 * Binds stb_image's decoding functions into a static table on the first call; the outcome is kept,
 * so a failed load is not tried again during the run.
 */
#include "dynlib/stb_image.h"

namespace dovek_dynlib {

std::expected<const StbImage*, Error> stb_image() {
  static const auto loaded = []() -> std::expected<const StbImage*, Error> {
    static StbImage api;
    Loader lib("libstb.so.0");
    lib.bind(api.stbi_failure_reason, "stbi_failure_reason");
    lib.bind(api.stbi_image_free, "stbi_image_free");
    lib.bind(api.stbi_info_from_memory, "stbi_info_from_memory");
    lib.bind(api.stbi_is_16_bit_from_memory, "stbi_is_16_bit_from_memory");
    lib.bind(api.stbi_load_from_memory, "stbi_load_from_memory");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
