#pragma once

// The tool call of an assistant message and the image media types of message parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace mirel_core::completion::message {

struct ToolFunction {
  std::string name;
  dovek_formats::json::Value arguments;  // already parsed
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct ToolCall {
  std::string id;
  ToolFunction function;
  // Filled by some providers; calls assembled from the stream leave them absent.
  std::optional<std::string> call_id;
  std::optional<std::string> signature;
  std::optional<dovek_formats::json::Value> additional_params;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

enum class ImageMediaType : uint8_t { JPEG, PNG, GIF, WEBP, HEIC, HEIF, SVG };

// A type named by a MIME type: `from_mime_type` is exact and case-sensitive.
template <class T>
struct MimeType;

template <>
struct MimeType<ImageMediaType> {
  static std::optional<ImageMediaType> from_mime_type(std::string_view mime);
};

inline std::optional<ImageMediaType> image_media_type_from_mime(std::string_view mime) {
  return MimeType<ImageMediaType>::from_mime_type(mime);
}

}  // namespace mirel_core::completion::message
