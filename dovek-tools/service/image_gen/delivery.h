#pragma once

// Delivery of a generated image: its bytes come from the organization's Storage, are checked to
// be exactly the image asked for and reported, and only then are published at the output path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/service/image_gen.h"
#include "dovek-tools/service/image_gen/network.h"

namespace dovek_tools::image_gen::delivery {

inline constexpr uint64_t kMaxImageBytes = 16777216;

struct Delivered {
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Downloads `image` from Storage and publishes it at `output`; an identical file already there
// counts as delivered. Blocks the calling thread; a stop request drops the download.
[[nodiscard]] std::expected<Delivered, Error> deliver(std::string_view storage, const GeneratedImage& image,
                                                      const std::filesystem::path& output,
                                                      const path_policy::PathPolicy& policy, std::stop_token stop = {});

}  // namespace dovek_tools::image_gen::delivery
