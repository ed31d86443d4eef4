#pragma once

// What the model sees and sends for view_image.

#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::view_image {

inline constexpr std::string_view kName = "view_image";
inline constexpr std::string_view kDescription =
    "View a local PNG, JPEG, GIF, or WebP image from the filesystem. Accepts workspace-relative, absolute, and "
    "~/... paths. Returns the image as model-visible media without placing base64 in text.";

struct ViewImageArgs {
  std::string path;
  friend bool operator==(const ViewImageArgs&, const ViewImageArgs&) = default;
};

struct ViewImageTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::view_image

DOVEK_DECLARE_CODEC(dovek_tools::view_image::ViewImageArgs);
