#pragma once

// Whether one uploaded file reaches the model as an image or a document, or is refused with a
// sentence the user can act on. The sentences have no subject: the caller puts the file's name
// and ": " in front.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace dovek_app_server::attachments {

struct Image {
  std::string bytes;
  std::string media_type;
  std::string name;
};

struct Document {
  std::string bytes;
  std::string media_type;
  std::string name;
};

using Attachment = std::variant<Image, Document>;

inline constexpr size_t kTextLimit = 2097152;
inline constexpr size_t kPdfLimit = 52428800;

// The file as `model` will get it, or the refusal.
[[nodiscard]] std::expected<Attachment, std::string> classify(std::string bytes, std::string media_type,
                                                              std::string name, std::string_view model);

}  // namespace dovek_app_server::attachments
