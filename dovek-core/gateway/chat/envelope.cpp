#include "dovek-core/gateway/chat/envelope.h"

#include <cmath>
#include <limits>

#include "formats/json_write.h"
#include "formats/record.h"

namespace dovek_core::gateway::chat::envelope {

namespace {

using dovek_formats::json::Array;
using dovek_formats::json::Object;
using dovek_formats::json::Value;
using wire::ContentPart;

constexpr std::string_view kModeNames[] = {"auto", "none", "required"};

// A JSON string, quotes included.
void str(std::string& out, std::string_view s) { dovek_formats::append_escaped(out, s); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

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

void write_tool_choice(const ChatToolChoice& choice, std::string& out) {
  if (const auto* mode = std::get_if<ToolChoiceMode>(&choice.value)) {
    str(out, kModeNames[static_cast<size_t>(*mode)]);
    return;
  }
  out += R"({"type":"function","function":{"name":)";
  str(out, std::get<ChatToolChoice::Function>(choice.value).name);
  out += "}}";
}

Value tool_choice_value(const ChatToolChoice& choice) {
  if (const auto* mode = std::get_if<ToolChoiceMode>(&choice.value))
    return Value(kModeNames[static_cast<size_t>(*mode)]);
  Object function{{"name", Value(std::get<ChatToolChoice::Function>(choice.value).name)}};
  return Value(Object{{"type", Value("function")}, {"function", Value(std::move(function))}});
}

// The value tree of a JSON text written by the gateway writers.
[[nodiscard]] std::expected<Value, DovekError> reparse(const std::string& text) {
  auto value = dovek_formats::json::parse(text);
  if (!value) {
    DovekError::Json e{value.error().message, std::nullopt};
    if (value.error().has_position) e.line_column = {value.error().line, value.error().column};
    return std::unexpected(DovekError(std::move(e)));
  }
  return std::move(*value);
}

// The body's length give or take its escapes, so that a long conversation's body is written
// into one allocation instead of a chain of doublings, each leaving a freed block behind.
size_t body_size_hint(const ChatRequest& request) {
  size_t size = 1024 + request.model.size();
  auto text = [&](std::string_view s) { size += s.size() + s.size() / 16 + 2; };
  for (const auto& message : request.messages) {
    size += 64;
    if (auto content = wire::text_content(message.content)) text(*content);
    if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content)) {
      for (const auto& part : *parts) {
        size += 64;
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

uint64_t inline_data_bytes(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("data:")) return 0;
  size_t marker = text.find(";base64,", 5);
  if (marker == std::string_view::npos) return 0;
  // The payload follows the first marker in the whole text.
  marker = text.find(";base64,");
  std::string_view payload = text.substr(marker + 8);
  uint64_t padding = 0;
  for (size_t i = payload.size(); i > 0 && payload[i - 1] == '='; --i) ++padding;
  uint64_t estimate = static_cast<uint64_t>(payload.size() / 4) * 3;
  return estimate > padding ? estimate - padding : 0;
}

std::expected<std::string, DovekError> encode(const ChatRequest& request) {
  if (request_inline_bytes(request) > kInlineDataBudget)
    return std::unexpected(DovekError::AttachmentRequestTooLarge{});
  std::string out;
  out.reserve(body_size_hint(request));
  out += R"({"model":)";
  str(out, request.model);
  out += R"(,"serving_mode":)";
  str(out, request.serving_mode.name());
  out += R"(,"messages":)";
  wire::serialize_messages(request.messages, out);
  if (request.tools) {
    out += R"(,"tools":)";
    wire::serialize_tools(request.tools, out);
  }
  if (request.tool_choice) {
    out += R"(,"tool_choice":)";
    write_tool_choice(*request.tool_choice, out);
  }
  if (request.temperature) {
    out += R"(,"temperature":)";
    if (std::isfinite(*request.temperature)) dovek_formats::append_float(out, *request.temperature);
    else out += "null";
  }
  if (request.max_tokens) out += R"(,"max_tokens":)" + std::to_string(*request.max_tokens);
  if (request.reasoning_effort) {
    out += R"(,"reasoning_effort":)";
    str(out, request.reasoning_effort->name());
  }
  out += request.stream ? R"(,"stream":true)" : R"(,"stream":false)";
  if (request.include_usage)
    out += *request.include_usage ? R"(,"stream_options":{"include_usage":true})"
                                  : R"(,"stream_options":{"include_usage":false})";
  out.push_back('}');
  if (out.size() > kBodyLimit) return std::unexpected(DovekError::ChatRequestTooLarge{});
  return out;
}

std::expected<Value, DovekError> ChatRequest::serialize() const {
  Object top;
  top.emplace("model", Value(model));
  top.emplace("serving_mode", Value(serving_mode.name()));
  std::string messages_text;
  wire::serialize_messages(messages, messages_text);
  auto messages_value = reparse(messages_text);
  if (!messages_value) return std::unexpected(messages_value.error());
  top.emplace("messages", std::move(*messages_value));
  if (tools) {
    Array list;
    for (const auto& t : *tools) {
      Object function{{"name", Value(t.name)}, {"description", Value(t.description)}, {"parameters", t.parameters}};
      list.emplace_back(Object{{"type", Value("function")}, {"function", Value(std::move(function))}});
    }
    top.emplace("tools", Value(std::move(list)));
  }
  if (tool_choice) top.emplace("tool_choice", tool_choice_value(*tool_choice));
  if (temperature) top.emplace("temperature", std::isfinite(*temperature) ? Value(*temperature) : Value(nullptr));
  if (max_tokens) top.emplace("max_tokens", Value(static_cast<unsigned long long>(*max_tokens)));
  if (reasoning_effort) top.emplace("reasoning_effort", Value(reasoning_effort->name()));
  top.emplace("stream", Value(stream));
  if (include_usage) top.emplace("stream_options", Value(Object{{"include_usage", Value(*include_usage)}}));
  return Value(std::move(top));
}

}  // namespace dovek_core::gateway::chat::envelope
