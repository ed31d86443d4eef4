#include "mirel-core/completion/message.h"

namespace mirel_core::completion::message {

std::string_view image_media_type_mime(ImageMediaType t) {
  switch (t) {
    case ImageMediaType::JPEG:
      return "image/jpeg";
    case ImageMediaType::PNG:
      return "image/png";
    case ImageMediaType::GIF:
      return "image/gif";
    case ImageMediaType::WEBP:
      return "image/webp";
    case ImageMediaType::HEIC:
      return "image/heic";
    case ImageMediaType::HEIF:
      return "image/heif";
    case ImageMediaType::SVG:
      return "image/svg+xml";
  }
  return "";
}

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
