/*
 * Turns image records into file names made of the id and an extension chosen by MIME type, all or
 * none.
 */
#include "dovek-chat/session/replay/server.h"

#include <string_view>

namespace dovek_chat::session::replay::server {

std::optional<std::vector<std::string>> image_file_names(const std::vector<ReplayImage>& images) {
  std::vector<std::string> out;
  for (const auto& image : images) {
    std::string_view ext;
    if (image.mime_type == "image/jpeg") ext = "jpg";
    else if (image.mime_type == "image/webp") ext = "webp";
    else if (image.mime_type == "image/png") ext = "png";
    else if (image.mime_type == "image/gif") ext = "gif";
    // One image without a known type or stored bytes discards the names already built; an empty
    // input gives an empty list, not nothing.
    if (ext.empty() || !image.has_data) return std::nullopt;
    out.push_back(image.id + "." + std::string(ext));
  }
  return out;
}

}  // namespace dovek_chat::session::replay::server
