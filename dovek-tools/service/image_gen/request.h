#pragma once

// The image service's generate request, kept encoded in an operation's receipt.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/protobuf.h"

namespace dovek_tools::image_gen {

inline constexpr std::string_view kImageModel = "gemini-3-pro-image";
inline constexpr int32_t kResolution = 1;

struct GenerateImageRequest {
  std::string organization_id;                  // 1
  std::string operation_id;                     // 2
  std::string model;                            // 3
  std::string prompt;                           // 4
  std::vector<std::string> reference_file_ids;  // 5
  std::optional<int32_t> aspect_ratio;          // 6
  std::optional<int32_t> resolution;            // 7
  std::optional<int32_t> output_format;         // 8
  std::string filename;                         // 9
  friend bool operator==(const GenerateImageRequest&, const GenerateImageRequest&) = default;
};

// The request's value of an aspect ratio: its 1-based place among "4:5", "1:1", "2:3", "3:2",
// "3:4", "4:3", "5:4", "9:16", "16:9", "21:9"; none counts as "4:5".
[[nodiscard]] std::expected<int32_t, std::string> aspect_ratio_value(const std::optional<std::string>& ratio);
// 1 for .png, 2 for .jpg or .jpeg, compared without regard to case.
[[nodiscard]] std::expected<int32_t, std::string> output_format(const std::filesystem::path& output_path);

}  // namespace dovek_tools::image_gen

DOVEK_DECLARE_MESSAGE(dovek_tools::image_gen::GenerateImageRequest);
