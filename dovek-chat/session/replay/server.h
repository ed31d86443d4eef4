#pragma once

// Images of transcripts replayed from the server's history.

#include <optional>
#include <string>
#include <vector>

namespace dovek_chat::session::replay::server {

struct ReplayImage {
  std::string id;
  std::string mime_type;
  bool has_data = false;  // its bytes were stored
};

// "{id}.{extension}" for each image (jpg, webp, png, gif by MIME type); nothing when an image has
// another type or no stored data, so that the reference shows as unavailable.
std::optional<std::vector<std::string>> image_file_names(const std::vector<ReplayImage>& images);

}  // namespace dovek_chat::session::replay::server

namespace dovek_protocol::v1 {
struct HistoryItem;
struct LinkedImage;
}  // namespace dovek_protocol::v1

namespace dovek_chat::session::replay {
struct ImageContext;
struct ReplayTranscript;
}  // namespace dovek_chat::session::replay

namespace dovek_chat::session::replay::server {

// The line of one image a server transcript links: its stored file, or the exported collection
// ("Collection unavailable" for one that cannot be exported), or "Image unavailable".
std::string image_line(const ImageContext& context, const dovek_protocol::v1::LinkedImage& image);

// The history a server hosts for a session, replayed as a saved session is; a history item's turn
// id stands for the record id.
ReplayTranscript render_server_transcript(const ImageContext& images, const std::optional<std::string>& cwd,
                                          const std::vector<dovek_protocol::v1::HistoryItem>& items);

}  // namespace dovek_chat::session::replay::server
