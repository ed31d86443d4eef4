#pragma once

// Images of transcripts replayed from the server's history.

#include <optional>
#include <string>
#include <vector>

namespace dovek_tui::replay::server {

struct ReplayImage {
  std::string id;
  std::string mime_type;
  bool has_data = false;  // its bytes were stored
};

// "{id}.{extension}" for each image (jpg, webp, png, gif by MIME type); nothing when an image has
// another type or no stored data, so that the reference shows as unavailable.
std::optional<std::vector<std::string>> image_file_names(const std::vector<ReplayImage>& images);

}  // namespace dovek_tui::replay::server
