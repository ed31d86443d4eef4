/*
 * Turns a ChatRequest into JSON, as compact text for the gateway or as a value tree. The describe
 * overloads give the writer its member names and order, and the two codecs shape the members whose
 * JSON differs from their C++ type. encode checks the attachments' decoded size, writes the body,
 * then checks its length. serialize writes the same text and parses it back into a tree, so both
 * forms come from one description.
 */
#include "dovek-core/gateway/chat/envelope.h"

#include <limits>

#include "formats/json_write.h"
#include "formats/record.h"

namespace dovek_core::gateway::chat::envelope {

constexpr auto describe(dovek_formats::tag_t<ToolChoiceMode>) {
  return dovek_formats::enumeration<ToolChoiceMode>("ToolChoiceMode", {"auto", "none", "required"});
}

constexpr auto describe(dovek_formats::tag_t<ChatToolChoice::Function>) {
  using namespace dovek_formats;
  return record<ChatToolChoice::Function>("Function", req("name", &ChatToolChoice::Function::name));
}

namespace {

using dovek_formats::Writer;
using dovek_formats::json::Value;
using wire::ContentPart;

// The test subtracts first, so it cannot overflow itself. With a at the maximum less 1 and b = 3,
// the result is the maximum; a wrapped sum would be 1 and would slip under the budget.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Content held as a plain string has no parts and adds nothing. An image given by an ordinary link
// adds 0 too, since inline_data_bytes counts base64 data URLs alone.
uint64_t request_inline_bytes(const ChatRequest& request) {
  uint64_t sum = 0;
  for (const auto& message : request.messages) {
    const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content);
    if (!parts) continue;
    for (const auto& part : *parts) {
      if (const auto* image = std::get_if<wire::ImagePart>(&part.value))
        sum = saturating_add(sum, inline_data_bytes(image->url));
      else if (const auto* file = std::get_if<wire::FilePart>(&part.value))
        sum = saturating_add(sum, inline_data_bytes(file->file_data));
    }
  }
  return sum;
}

[[noreturn]] void fail_envelope_read(const dovek_formats::In& in) { in.fail("a chat request is written, never read"); }

// A mode by its name, or one function: {"type":"function","function":{"name":...}}.
struct ToolChoiceCodec {
  static void write(Writer& w, const ChatToolChoice& choice) {
    if (const auto* mode = std::get_if<ToolChoiceMode>(&choice.value)) {
      dovek_formats::write(w, *mode);
      return;
    }
    w.begin_object();
    w.key("type");
    w.string("function");
    w.key("function");
    dovek_formats::write_record(w, std::get<ChatToolChoice::Function>(choice.value));
    w.end_object();
  }
  static void read(dovek_formats::In in, ChatToolChoice&) { fail_envelope_read(in); }
};

// `include_usage` goes inside "stream_options".
struct StreamOptionsCodec {
  static void write(Writer& w, bool include_usage) {
    w.begin_object();
    w.key("include_usage");
    w.boolean(include_usage);
    w.end_object();
  }
  static void read(dovek_formats::In in, bool&) { fail_envelope_read(in); }
};

// The value tree of a body.
[[nodiscard]] std::expected<Value, DovekError> reparse(const std::string& text) {
  auto value = dovek_formats::json::parse(text);
  if (!value) {
    DovekError::Json e{value.error().message, std::nullopt};
    // Without a position from the parser, line_column stays empty rather than showing a made-up
    // place.
    if (value.error().has_position) e.line_column = {value.error().line, value.error().column};
    return std::unexpected(DovekError(std::move(e)));
  }
  return std::move(*value);
}

// The body's length give or take its escapes, so that a long conversation's body is written
// into one allocation instead of a chain of doublings, each leaving a freed block behind.
size_t body_size_hint(const ChatRequest& request) {
  // A hint, not a limit: if it is too low the string grows, if too high some memory is idle. A
  // text of 1600 characters counts as 1600 + 100 + 2 = 1702.
  size_t size = 1024 + request.model.size();
  auto text = [&](std::string_view s) { size += s.size() + s.size() / 16 + 2; };
  for (const auto& message : request.messages) {
    size += 64;
    if (auto content = wire::text_content(message.content)) text(*content);
    if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content)) {
      for (const auto& part : *parts) {
        size += 64;
        // Kinds of part not named in this chain count a flat 1024.
        if (const auto* t = std::get_if<wire::TextPart>(&part.value)) text(t->text);
        else if (const auto* image = std::get_if<wire::ImagePart>(&part.value)) text(image->url);
        else if (const auto* file = std::get_if<wire::FilePart>(&part.value)) text(file->file_data);
        else size += 1024;
      }
    }
    if (message.tool_calls) {
      for (const auto& call : *message.tool_calls) {
        size += 64 + call.id.size() + call.name.size();
        text(call.arguments);
      }
    }
  }
  if (request.tools) size += request.tools->size() * 1024;
  return size;
}

}  // namespace

// The order here is the order of the members in the body. The description has to follow both
// codecs, which it names as template arguments.
constexpr auto describe(dovek_formats::tag_t<ChatRequest>) {
  using namespace dovek_formats;
  using R = ChatRequest;
  return record<R>("ChatRequest", req("model", &R::model), req("serving_mode", &R::serving_mode),
                   req("messages", &R::messages), opt<wire::ToolListCodec>("tools", &R::tools),
                   opt<ToolChoiceCodec>("tool_choice", &R::tool_choice), opt("temperature", &R::temperature),
                   opt("max_tokens", &R::max_tokens), opt("reasoning_effort", &R::reasoning_effort),
                   req("stream", &R::stream), opt<StreamOptionsCodec>("stream_options", &R::include_usage));
}

namespace {

// The body in the gateway's member order, into one allocation of about its size.
std::string write_body(const ChatRequest& request) {
  std::string out;
  out.reserve(body_size_hint(request));
  Writer w(out);
  dovek_formats::write_record(w, request);
  return out;
}

}  // namespace

// An estimate from the length, without decoding. For "data:text/plain;base64,SGk=" the payload has
// 4 characters, which gives 3 bytes, less 1 for the padding, so 2. A data URL without the base64
// marker gives 0.
uint64_t inline_data_bytes(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("data:")) return 0;
  size_t marker = text.find(";base64,", 5);
  if (marker == std::string_view::npos) return 0;
  // The payload follows the first marker in the whole text.
  marker = text.find(";base64,");
  // 8 is the length of ";base64,".
  std::string_view payload = text.substr(marker + 8);
  uint64_t padding = 0;
  for (size_t i = payload.size(); i > 0 && payload[i - 1] == '='; --i) ++padding;
  uint64_t estimate = static_cast<uint64_t>(payload.size() / 4) * 3;
  // A payload of "====" gives an estimate of 3 against 4 padding signs; the comparison makes that
  // 0 where the unsigned subtraction would wrap.
  return estimate > padding ? estimate - padding : 0;
}

std::expected<std::string, DovekError> encode(const ChatRequest& request) {
  // Checked before writing, so a request over the budget costs no body. Data exactly at the budget
  // passes.
  if (request_inline_bytes(request) > kInlineDataBudget)
    return std::unexpected(DovekError::AttachmentRequestTooLarge{});
  std::string out = write_body(request);
  // Base64 takes 4 characters for 3 bytes, so a full attachment budget fills about 69.9 million of
  // this limit and leaves about 30.7 million for the rest.
  if (out.size() > kBodyLimit) return std::unexpected(DovekError::ChatRequestTooLarge{});
  return out;
}

// Neither size limit is applied on this path.
std::expected<Value, DovekError> ChatRequest::serialize() const { return reparse(write_body(*this)); }

}  // namespace dovek_core::gateway::chat::envelope
