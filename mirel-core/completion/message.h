#pragma once

// The conversation message model of the agent library: what a history is made of, and the tool
// call of an assistant message with the image media types of message parts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "session-store/records/content.h"
#include "session-store/records/format/images.h"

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
  std::optional<std::string> call_id = std::nullopt;
  std::optional<std::string> signature = std::nullopt;
  std::optional<dovek_formats::json::Value> additional_params = std::nullopt;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

enum class ImageMediaType : uint8_t { JPEG, PNG, GIF, WEBP, HEIC, HEIF, SVG };

// "image/jpeg", ..., "image/svg+xml".
std::string_view image_media_type_mime(ImageMediaType t);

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

using ImageDetail = dovek_session_store::format::ImageDetail;

// How the data of a media item is held.
enum class DataFormat : uint8_t { Base64, Url };

struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Image {
  std::string data;
  DataFormat format = DataFormat::Base64;
  std::optional<ImageMediaType> media_type;
  std::optional<ImageDetail> detail;
  friend bool operator==(const Image&, const Image&) = default;
};

struct Document {
  std::string data;
  DataFormat format = DataFormat::Base64;
  std::optional<std::string> media_type;
  std::optional<dovek_formats::json::Value> additional_params;  // an object when present
  friend bool operator==(const Document&, const Document&) = default;
};

struct Audio {
  std::string data;
  DataFormat format = DataFormat::Base64;
  std::optional<std::string> media_type;
  friend bool operator==(const Audio&, const Audio&) = default;
};

struct Video {
  std::string data;
  DataFormat format = DataFormat::Base64;
  std::optional<std::string> media_type;
  friend bool operator==(const Video&, const Video&) = default;
};

// The content lists and the message are variants whose copies, moves, destruction and comparison
// (a visit over every alternative) are compiled once in message.cpp instead of in every source
// that keeps a history. std::get_if, std::holds_alternative and std::visit take them as the
// variants they are.
using ToolResultContentVariant = std::variant<Text, Image>;
struct ToolResultContent : ToolResultContentVariant {
  using ToolResultContentVariant::ToolResultContentVariant;
  ToolResultContent();
  ToolResultContent(const ToolResultContent&);
  ToolResultContent(ToolResultContent&&) noexcept;
  ToolResultContent& operator=(const ToolResultContent&);
  ToolResultContent& operator=(ToolResultContent&&) noexcept;
  ~ToolResultContent();
  friend bool operator==(const ToolResultContent&, const ToolResultContent&);
};

struct ToolResult {
  std::string id;
  std::optional<std::string> call_id;
  std::vector<ToolResultContent> content;  // one or more
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// One reasoning block: an optional id and its pieces, passed through in order.
using Reasoning = dovek_session_store::content::ReasoningMeta;

using UserContentVariant = std::variant<Text, ToolResult, Image, Audio, Video, Document>;
struct UserContent : UserContentVariant {
  using UserContentVariant::UserContentVariant;
  UserContent();
  UserContent(const UserContent&);
  UserContent(UserContent&&) noexcept;
  UserContent& operator=(const UserContent&);
  UserContent& operator=(UserContent&&) noexcept;
  ~UserContent();
  friend bool operator==(const UserContent&, const UserContent&);
};
using AssistantContentVariant = std::variant<Text, ToolCall, Reasoning, Image>;
struct AssistantContent : AssistantContentVariant {
  using AssistantContentVariant::AssistantContentVariant;
  AssistantContent();
  AssistantContent(const AssistantContent&);
  AssistantContent(AssistantContent&&) noexcept;
  AssistantContent& operator=(const AssistantContent&);
  AssistantContent& operator=(AssistantContent&&) noexcept;
  ~AssistantContent();
  friend bool operator==(const AssistantContent&, const AssistantContent&);
};

struct SystemMessage {
  std::string text;
  friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};

struct UserMessage {
  std::vector<UserContent> content;  // never empty
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
  std::optional<std::string> id;
  std::vector<AssistantContent> content;  // never empty
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

using MessageVariant = std::variant<SystemMessage, UserMessage, AssistantMessage>;
struct MessageValue : MessageVariant {
  using MessageVariant::MessageVariant;
  MessageValue();
  MessageValue(const MessageValue&);
  MessageValue(MessageValue&&) noexcept;
  MessageValue& operator=(const MessageValue&);
  MessageValue& operator=(MessageValue&&) noexcept;
  ~MessageValue();
  friend bool operator==(const MessageValue&, const MessageValue&);
};

struct Message {
  using System = SystemMessage;
  using User = UserMessage;
  using Assistant = AssistantMessage;

  MessageValue value;

  static Message system(std::string text) { return Message{System{std::move(text)}}; }
  static Message user_text(std::string text) { return Message{User{{Text{std::move(text)}}}}; }
  static Message assistant_text(std::string text) { return Message{Assistant{std::nullopt, {Text{std::move(text)}}}}; }

  const User* user() const { return std::get_if<User>(&value); }
  User* user() { return std::get_if<User>(&value); }
  const Assistant* assistant() const { return std::get_if<Assistant>(&value); }
  Assistant* assistant() { return std::get_if<Assistant>(&value); }

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace mirel_core::completion::message
