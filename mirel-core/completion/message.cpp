#include "mirel-core/completion/message.h"

namespace mirel_core::completion::message {

std::optional<ImageMediaType> MimeType<ImageMediaType>::from_mime_type(std::string_view mime) {
  if (mime == "image/jpeg") return ImageMediaType::JPEG;
  if (mime == "image/png") return ImageMediaType::PNG;
  if (mime == "image/gif") return ImageMediaType::GIF;
  if (mime == "image/webp") return ImageMediaType::WEBP;
  if (mime == "image/heic") return ImageMediaType::HEIC;
  if (mime == "image/heif") return ImageMediaType::HEIF;
  if (mime == "image/svg+xml") return ImageMediaType::SVG;
  return std::nullopt;
}

}  // namespace mirel_core::completion::message
