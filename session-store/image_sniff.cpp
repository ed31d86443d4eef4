/*
 * Compares the leading bytes with each signature in turn and returns the MIME text of the first
 * match.
 */
#include "session-store/image_sniff.h"

namespace dovek_session_store::image_sniff {

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
  // The size test comes first because substr(8, 4) throws when fewer than 8 bytes are present.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) return "image/webp";
  return std::nullopt;
}

}  // namespace dovek_session_store::image_sniff
