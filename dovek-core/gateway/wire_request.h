#pragma once

// The messages of a chat request as the gateway reads them, described as records (in
// wire_request.cpp): the one writer of their JSON, in the gateway's member order. Requests are
// only ever written; reading one fails.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"
#include "mirel-core/completion/request.h"
#include "session-store/records/content.h"
#include "session-store/records/format/images.h"

namespace dovek_core::gateway::wire {

struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ReasoningContentPart {
  std::optional<std::string> id;
  std::vector<dovek_session_store::content::ReasoningPart> content;
  friend bool operator==(const ReasoningContentPart&, const ReasoningContentPart&) = default;
};
struct ImagePart {
  std::string url;  // a data URL for inline media
  std::optional<dovek_session_store::format::ImageDetail> detail;
  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};
struct FilePart {
  std::string filename;
  std::string file_data;  // a data URL
  friend bool operator==(const FilePart&, const FilePart&) = default;
};

struct ContentPart {
  std::variant<TextPart, ReasoningContentPart, ImagePart, FilePart> value;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// One call made by the assistant; `arguments` is JSON text, written as a string.
struct ToolCallWire {
  std::string id;
  std::string name;
  std::string arguments;
  friend bool operator==(const ToolCallWire&, const ToolCallWire&) = default;
};

// A text that the request borrows from the conversation history it was built from, so that a
// long conversation is not copied for every request. The history must stay unchanged while the
// request is in use; `own_texts` ends the borrowing.
struct LentText {
  std::string_view text;
  friend bool operator==(const LentText& a, const LentText& b) { return a.text == b.text; }
};

// Absent content, a text (owned or lent), or a list of parts.
using MessageContent = std::variant<std::monostate, std::string, std::vector<ContentPart>, LentText>;

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  MessageContent content;
  std::optional<std::vector<ToolCallWire>> tool_calls;
  std::optional<std::string> tool_call_id;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

using ToolDefinition = mirel_core::completion::request::ToolDefinition;

// The tools of a request, read-only and shared, so that the requests of a turn carry one list
// rather than a copy each. Equal lists compare equal; `same` tells one list from an equal one.
// A list keeps its compact JSON once written, so that every request carrying it reuses the bytes.
class ToolList {
 public:
  ToolList();
  ToolList(std::vector<ToolDefinition> tools);

  const std::vector<ToolDefinition>& operator*() const { return held_->tools; }
  const std::vector<ToolDefinition>* operator->() const { return &held_->tools; }
  size_t size() const { return held_->tools.size(); }
  bool empty() const { return held_->tools.empty(); }
  auto begin() const { return held_->tools.begin(); }
  auto end() const { return held_->tools.end(); }
  bool same(const ToolList& other) const { return held_ == other.held_; }
  friend bool operator==(const ToolList& a, const ToolList& b) { return a.same(b) || *a == *b; }

  // The list as compact JSON, written the first time it is asked for (from any thread).
  const std::string& compact_json() const;

 private:
  struct Held {
    explicit Held(std::vector<ToolDefinition> t) : tools(std::move(t)) {}
    std::vector<ToolDefinition> tools;
    mutable std::once_flag encoded_once;
    mutable std::string encoded;
  };
  std::shared_ptr<const Held> held_;
};

// The text of a text content, owned or lent; none for absent content and part lists.
std::optional<std::string_view> text_content(const MessageContent& content);
// Copies every lent text into the message, so that the history may change.
void own_texts(std::vector<ChatMessage>& messages);

// The tool list as the gateway takes it: each definition inside {"type":"function","function":...}.
// A compact writer takes the list's kept JSON; a pretty one, or one writing every field, writes
// each definition anew through `write_definitions`.
struct ToolListCodec {
  static void write(dovek_formats::Writer& w, const ToolList& tools);
  static void write_definitions(dovek_formats::Writer& w, const ToolList& tools);
  static void read(dovek_formats::In in, ToolList& out);
};

// Compact JSON appended to `out` (none: null), for callers that measure or embed a piece.
void serialize_content_part(const ContentPart& part, std::string& out);
void serialize_tool_calls(const std::optional<std::vector<ToolCallWire>>& calls, std::string& out);
void serialize_messages(const std::vector<ChatMessage>& messages, std::string& out);
void serialize_tools(const std::optional<ToolList>& tools, std::string& out);

}  // namespace dovek_core::gateway::wire

DOVEK_DECLARE_CODEC(dovek_core::gateway::wire::ContentPart);
DOVEK_DECLARE_CODEC(dovek_core::gateway::wire::ToolCallWire);
DOVEK_DECLARE_CODEC(dovek_core::gateway::wire::ChatMessage);
