#pragma once

// Recognises an image type from the signature at the start of its bytes.

#include <optional>
#include <string_view>

namespace dovek_session_store::image_sniff {

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes begin with that format's
// signature; nothing else of the content is looked at.
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

}  // namespace dovek_session_store::image_sniff
