/*
 * Holds the single compiled copy of the special members and comparisons of the message variants,
 * and maps image media types to MIME names and back. The defaulted members forward to the variant
 * base, so two values are equal only when they hold the same alternative with equal contents. A
 * default-built value holds the first alternative: an empty Text for the content types, an empty
 * SystemMessage for MessageValue.
 */
#include "mirel-core/completion/message.h"

namespace mirel_core::completion::message {

ToolResultContent::ToolResultContent() = default;
ToolResultContent::ToolResultContent(const ToolResultContent&) = default;
ToolResultContent::ToolResultContent(ToolResultContent&&) noexcept = default;
ToolResultContent& ToolResultContent::operator=(const ToolResultContent&) = default;
ToolResultContent& ToolResultContent::operator=(ToolResultContent&&) noexcept = default;
ToolResultContent::~ToolResultContent() = default;
bool operator==(const ToolResultContent&, const ToolResultContent&) = default;

UserContent::UserContent() = default;
UserContent::UserContent(const UserContent&) = default;
// Histories keep these values in vectors. A growing vector moves its elements only if the move
// can't throw, and otherwise copies them, so dropping noexcept would copy whole contents.
UserContent::UserContent(UserContent&&) noexcept = default;
UserContent& UserContent::operator=(const UserContent&) = default;
UserContent& UserContent::operator=(UserContent&&) noexcept = default;
UserContent::~UserContent() = default;
bool operator==(const UserContent&, const UserContent&) = default;

AssistantContent::AssistantContent() = default;
AssistantContent::AssistantContent(const AssistantContent&) = default;
AssistantContent::AssistantContent(AssistantContent&&) noexcept = default;
AssistantContent& AssistantContent::operator=(const AssistantContent&) = default;
AssistantContent& AssistantContent::operator=(AssistantContent&&) noexcept = default;
AssistantContent::~AssistantContent() = default;
bool operator==(const AssistantContent&, const AssistantContent&) = default;

MessageValue::MessageValue() = default;
MessageValue::MessageValue(const MessageValue&) = default;
MessageValue::MessageValue(MessageValue&&) noexcept = default;
MessageValue& MessageValue::operator=(const MessageValue&) = default;
MessageValue& MessageValue::operator=(MessageValue&&) noexcept = default;
MessageValue::~MessageValue() = default;
bool operator==(const MessageValue&, const MessageValue&) = default;

// The inverse of from_mime_type, so a new media type needs an entry in both.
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
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // case, compilers can warn when an enumerator is left out.
  return "";
}

// Aliases and parameters are not recognized: "image/jpg" and "image/png; q=1" both give nullopt.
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
