#pragma once

// Links to the stored images of a replayed transcript: a file: URL on this machine, or an sftp:
// URL back to it when the interface runs over SSH.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_env {
class Environment;
}

namespace dovek_chat::session::replay {

struct ImageContext {
  std::optional<std::filesystem::path> transcript;  // the session's transcript file
  std::optional<std::string> ssh_connection;        // SSH_CONNECTION
  std::optional<std::string> user;                  // USER
};

// The context of a session id: its transcript found through the state root when the id is a
// UUID, and the SSH variables of the environment.
ImageContext image_context(std::string_view session_id, const dovek_env::Environment& env);

}  // namespace dovek_chat::session::replay

namespace dovek_chat::session::replay::server {

// A URL for the file at `path`.
std::string image_link(const ImageContext& context, const std::filesystem::path& path);

// "Image: {link}" for the stored image `name` (64 lowercase hex digits) of the media type, in the
// transcript's images folder, when it exists; else "Image unavailable".
std::string image_file_line(const ImageContext& context, std::string_view name, std::string_view media_type);

}  // namespace dovek_chat::session::replay::server
