/*
 * Turns the messages and tools of a chat request into the gateway's JSON and refuses the other
 * direction. The `describe` records cover plain members, while hand-written codecs handle content
 * that is a text or a list, parts tagged by type, and functions wrapped in an object. Each
 * serialize function puts a Writer on the caller's string and lets these codecs do the work. Tool
 * lists take a shorter way: a compact writer copies JSON that the list encoded once and shares
 * with its copies.
 */
#include "dovek-core/gateway/wire_request.h"

#include "formats/record.h"

namespace dovek_core::gateway::wire {

using dovek_formats::In;
using dovek_formats::tag_t;
using dovek_formats::Writer;

namespace {

[[noreturn]] void fail_request_read(const In& in) { in.fail("a chat request is written, never read"); }

// A text or a list of parts; absent content is left out of the message.
struct MessageContentCodec {
  // Owned and lent text both come out of `text_content`, so the JSON does not show which it was.
  // An empty text is still a text and gives ""; absent content is what reaches null.
  static void write(Writer& w, const MessageContent& content) {
    if (auto text = text_content(content)) w.string(*text);
    else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&content)) dovek_formats::write(w, *parts);
    else w.null();
  }
  static void read(In in, MessageContent&) { fail_request_read(in); }
};

// The object {"type":"function","function":<v>} in which the gateway wraps a function.
template <class T>
void write_wrapped_function(Writer& w, const T& v) {
  w.begin_object();
  w.key("type");
  w.string("function");
  w.key("function");
  dovek_formats::write(w, v);
  w.end_object();
}

}  // namespace

constexpr auto describe(tag_t<TextPart>) {
  using namespace dovek_formats;
  return record<TextPart>("TextPart", req("text", &TextPart::text));
}

constexpr auto describe(tag_t<ReasoningContentPart>) {
  using namespace dovek_formats;
  using T = ReasoningContentPart;
  return record<T>("ReasoningContentPart", opt("id", &T::id), req("content", &T::content));
}

constexpr auto describe(tag_t<ImagePart>) {
  using namespace dovek_formats;
  return record<ImagePart>("ImagePart", req("url", &ImagePart::url), opt("detail", &ImagePart::detail));
}

constexpr auto describe(tag_t<FilePart>) {
  using namespace dovek_formats;
  return record<FilePart>("FilePart", req("filename", &FilePart::filename), req("file_data", &FilePart::file_data));
}

constexpr auto describe(tag_t<ChatMessage>) {
  using namespace dovek_formats;
  using M = ChatMessage;
  return record<M>("ChatMessage", req("role", &M::role),
                   def<MessageContentCodec>("content", &M::content, kSkipIfDefault), opt("tool_calls", &M::tool_calls),
                   opt("tool_call_id", &M::tool_call_id));
}

// The view points into `content` or, for lent text, into the history, so it must not outlive them.
// The optional may hold an empty view: test it for a value, not for length.
std::optional<std::string_view> text_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  if (const auto* lent = std::get_if<LentText>(&content)) return lent->text;
  return std::nullopt;
}

void own_texts(std::vector<ChatMessage>& messages) {
  for (auto& m : messages) {
    // The copy is complete before the assignment replaces the LentText, after which `lent` must
    // not be used. Owned text, parts and absent content stay as they are, so a second call changes
    // nothing.
    if (const auto* lent = std::get_if<LentText>(&m.content)) m.content = std::string(lent->text);
  }
}

ToolList::ToolList() {
  // Default lists share one Held, so two of them are `same` without comparing tools, and their
  // JSON is encoded once. A list built from an empty vector gets its own Held: equal to these, but
  // not `same`.
  static const auto none = std::make_shared<const Held>(std::vector<ToolDefinition>{});
  held_ = none;
}

ToolList::ToolList(std::vector<ToolDefinition> tools) : held_(std::make_shared<const Held>(std::move(tools))) {}

const std::string& ToolList::compact_json() const {
  std::call_once(held_->encoded_once, [this] {
    // Written aside first: a write that throws leaves nothing kept, and the next one tries again.
    std::string text;
    Writer w(text);
    // Calls `write_definitions` and not `write`: for a compact writer `write` comes back to this
    // method and would wait on the once_flag that this thread is still running.
    ToolListCodec::write_definitions(w, *this);
    held_->encoded = std::move(text);
  });
  return held_->encoded;
}

void ToolListCodec::write(Writer& w, const ToolList& tools) {
  if (w.pretty() || w.every_field()) write_definitions(w, tools);
  else w.raw_value(tools.compact_json());
}

void ToolListCodec::write_definitions(Writer& w, const ToolList& tools) {
  w.begin_array();
  for (const auto& t : tools) write_wrapped_function(w, t);
  w.end_array();
}

void ToolListCodec::read(In in, ToolList&) { fail_request_read(in); }

void serialize_content_part(const ContentPart& part, std::string& out) {
  Writer w(out);
  dovek_formats::write(w, part);
}

void serialize_tool_calls(const std::optional<std::vector<ToolCallWire>>& calls, std::string& out) {
  Writer w(out);
  dovek_formats::write(w, calls);
}

void serialize_messages(const std::vector<ChatMessage>& messages, std::string& out) {
  Writer w(out);
  dovek_formats::write(w, messages);
}

void serialize_tools(const std::optional<ToolList>& tools, std::string& out) {
  Writer w(out);
  // The header declares no Codec for ToolList, so its codec is named here. No list gives null, an
  // empty list gives [].
  dovek_formats::OptionalCodec<ToolListCodec>::write(w, tools);
}

namespace {

// A part is tagged by "type"; an image and a file keep their members in an object of their own,
// under the key that repeats their type.
void write_content_part(Writer& w, const ContentPart& part) {
  w.begin_object();
  w.key("type");
  // A text part "hi" gives {"type":"text","text":"hi"}; an image gives
  // {"type":"image_url","image_url":{"url":...}}. A type added to the variant falls into the last
  // branch and is tagged "reasoning" unless it gets a case.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ImagePart> || std::is_same_v<T, FilePart>) {
          constexpr std::string_view type = std::is_same_v<T, ImagePart> ? "image_url" : "file";
          w.string(type);
          w.key(type);
          dovek_formats::write_record(w, p);
        } else {
          w.string(std::is_same_v<T, TextPart> ? "text" : "reasoning");
          dovek_formats::write_record_fields(w, p);
        }
      },
      part.value);
  w.end_object();
}

// `arguments` goes out as a string, so its quotes are escaped: {"a":1} becomes "{\"a\":1}".
void write_tool_call(Writer& w, const ToolCallWire& call) {
  w.begin_object();
  w.key("id");
  w.string(call.id);
  w.key("type");
  w.string("function");
  w.key("function");
  w.begin_object();
  w.key("name");
  w.string(call.name);
  w.key("arguments");
  w.string(call.arguments);
  w.end_object();
  w.end_object();
}

}  // namespace

}  // namespace dovek_core::gateway::wire

void dovek_formats::Codec<dovek_core::gateway::wire::ContentPart>::write(
    Writer& w, const dovek_core::gateway::wire::ContentPart& v) {
  dovek_core::gateway::wire::write_content_part(w, v);
}
void dovek_formats::Codec<dovek_core::gateway::wire::ContentPart>::read(In in,
                                                                        dovek_core::gateway::wire::ContentPart&) {
  dovek_core::gateway::wire::fail_request_read(in);
}
void dovek_formats::Codec<dovek_core::gateway::wire::ToolCallWire>::write(
    Writer& w, const dovek_core::gateway::wire::ToolCallWire& v) {
  dovek_core::gateway::wire::write_tool_call(w, v);
}
void dovek_formats::Codec<dovek_core::gateway::wire::ToolCallWire>::read(In in,
                                                                         dovek_core::gateway::wire::ToolCallWire&) {
  dovek_core::gateway::wire::fail_request_read(in);
}

DOVEK_DEFINE_RECORD_CODEC(dovek_core::gateway::wire::ChatMessage);
