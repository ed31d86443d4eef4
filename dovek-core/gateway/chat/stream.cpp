#include "dovek-core/gateway/chat/stream.h"

#include "async/awaitable.h"
#include "formats/json_doc.h"
#include "formats/record.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_core::gateway::chat::stream {

namespace {
constexpr std::string_view kTarget = "dovek_core::gateway::chat::stream";

ChatChunkEvent finish(std::string reason) { return {FinishEvent{std::move(reason), std::nullopt}}; }
}  // namespace

ModelStreamFailure stream_failure_kind(const dovek_formats::json::Value& error_member) {
  const auto* code = error_member.find("code");
  if (code && code->is_string()) {
    if (code->as_string() == "provider_stream_idle") return ModelStreamFailure::Idle;
    if (code->as_string() == "tool_input_limit") return ModelStreamFailure::InputLimit;
  }
  return ModelStreamFailure::Provider;
}

ChunkStream::ChunkStream(dovek_http::Response response, std::stop_token stop)
    : response_(std::move(response)), stop_(std::move(stop)) {}

namespace {

using dovek_formats::json::Doc;
using dovek_formats::json::Kind;

// An optional string member as the chunk's description reads it: null reads as absent.
bool read_text(const Doc& doc, uint32_t value, std::optional<std::string>& out) {
  const Kind kind = doc.node(value).kind;
  if (kind == Kind::Null) {
    out.reset();
    return true;
  }
  if (kind != Kind::String) return false;
  out.emplace(doc.str(value));
  return true;
}

// Calls `member(key, value)` for each member of object node `object`, in document order, until
// one gives false.
template <class F>
bool each_member(const Doc& doc, uint32_t object, F member) {
  const auto& n = doc.node(object);
  uint32_t key = object + 1;
  for (uint32_t m = 0; m < n.count; ++m) {
    if (!member(doc.str(key), key + 1)) return false;
    key = doc.node(key + 1).next;
  }
  return true;
}

bool read_delta(const Doc& doc, uint32_t object, wire::Delta& out) {
  return each_member(doc, object, [&](std::string_view key, uint32_t value) {
    if (key == "content") return read_text(doc, value, out.content);
    if (key == "role") return read_text(doc, value, out.role);
    if (key == "reasoning_content") return read_text(doc, value, out.reasoning_content);
    if (key == "tool_calls" || key == "reasoning_meta") return doc.node(value).kind == Kind::Null;
    return true;
  });
}

bool read_choice(const Doc& doc, uint32_t object, wire::ChunkChoice& out) {
  bool delta = false;
  const bool read = each_member(doc, object, [&](std::string_view key, uint32_t value) {
    if (key == "delta") {
      delta = doc.node(value).kind == Kind::Object && read_delta(doc, value, out.delta);
      return delta;
    }
    if (key == "finish_reason") return read_text(doc, value, out.finish_reason);
    return true;
  });
  return read && delta;
}

bool read_choices(const Doc& doc, uint32_t array, std::vector<wire::ChunkChoice>& out) {
  const auto& n = doc.node(array);
  if (n.kind != Kind::Array) return false;
  out.reserve(n.count);
  uint32_t element = array + 1;
  for (uint32_t e = 0; e < n.count; ++e) {
    if (doc.node(element).kind != Kind::Object || !read_choice(doc, element, out.emplace_back())) return false;
    element = doc.node(element).next;
  }
  return true;
}

// The events of a chunk read straight from the parsed text, when it holds just what its value
// tree would and no error object; false for anything else, a failed read included.
bool decode_plain(std::string_view data, std::deque<ChatChunkEvent>& events) {
  auto doc = Doc::parse(data);
  if (!doc.matches_tree() || doc.member(0, "error")) return false;
  auto chunk = read_plain_chunk(doc);
  if (!chunk) {
    auto read = dovek_formats::from_doc<wire::ChatChunk>(doc, dovek_formats::Mode::Value);
    if (!read) return false;
    chunk = std::move(*read);
  }
  append_events(*chunk, events);
  return true;
}

}  // namespace

std::optional<wire::ChatChunk> read_plain_chunk(const Doc& doc) {
  if (doc.empty() || doc.node(0).kind != Kind::Object) return std::nullopt;
  wire::ChatChunk chunk;
  bool choices = false;
  const bool read = each_member(doc, 0, [&](std::string_view key, uint32_t value) {
    if (key == "choices") {
      choices = read_choices(doc, value, chunk.choices);
      return choices;
    }
    if (key == "id") return read_text(doc, value, chunk.id);
    if (key == "model") return read_text(doc, value, chunk.model);
    if (key == "serving_mode" || key == "usage") return doc.node(value).kind == Kind::Null;
    return true;
  });
  if (!read || !choices) return std::nullopt;
  return chunk;
}

std::optional<DovekError> decode_event(std::string_view data, std::deque<ChatChunkEvent>& events, bool& ended) {
  // Only data holding the marker can trim to it; trimming decodes every character.
  if (data.find("[DONE]") != std::string_view::npos && dovek_text::trim_white_space(data) == "[DONE]") {
    ended = true;
    events.push_back(finish(""));
    return std::nullopt;
  }
  if (data.empty()) return std::nullopt;
  // What is not plain goes through the value tree, whose messages are the ones reported.
  if (decode_plain(data, events)) return std::nullopt;
  auto value = dovek_formats::json::parse(data);
  if (!value) {
    std::string error = value.error().to_string();
    dovek_log::warn(kTarget, "skipping malformed SSE chunk", {{"error", error}});
    return std::nullopt;
  }
  if (const auto* error = value->find("error")) {
    ended = true;
    return DovekError(DovekError::ModelStream{stream_failure_kind(*error)});
  }
  auto read = dovek_formats::from_value<wire::ChatChunk>(*value);
  if (!read) {
    std::string error = read.error().to_string();
    dovek_log::warn(kTarget, "skipping malformed SSE chunk", {{"error", error}});
    return std::nullopt;
  }
  append_events(*read, events);
  return std::nullopt;
}

std::optional<std::optional<Item>> ChunkStream::answer_now() {
  if (finished_) return std::optional<Item>();
  if (!queue_.empty()) {
    Item item{std::move(queue_.front())};
    queue_.pop_front();
    return item;
  }
  if (stop_.stop_requested()) {
    finished_ = true;
    return Item{finish("cancelled")};
  }
  while (reader_.has_event()) {
    if (auto error = decode_event(reader_.pop_event().data, queue_, finished_)) return Item{std::move(*error)};
    if (!queue_.empty()) {
      Item item{std::move(queue_.front())};
      queue_.pop_front();
      return item;
    }
    if (finished_) return std::optional<Item>();
  }
  if (reader_error_) {
    finished_ = true;
    return Item{DovekError(DovekError::StreamInterrupted{"sse parse: " + *reader_error_})};
  }
  if (body_ended_) {
    finished_ = true;
    return std::optional<Item>();
  }
  return std::nullopt;
}

std::optional<std::optional<Item>> ChunkStream::take(
    std::expected<std::optional<std::string>, dovek_http::Error> chunk) {
  if (!chunk) {
    if (chunk.error().kind == dovek_http::ErrorKind::Cancelled && stop_.stop_requested()) return std::nullopt;
    finished_ = true;
    return Item{DovekError(DovekError::StreamInterrupted{"sse parse: " + chunk.error().to_string()})};
  }
  if (!*chunk) {
    body_ended_ = true;
    return std::nullopt;
  }
  // Events completed before a fault are still handed out first.
  if (auto fed = reader_.feed(**chunk); !fed) reader_error_ = fed.error();
  return std::nullopt;
}

std::optional<Item> ChunkStream::next() {
  for (;;) {
    if (auto answer = answer_now()) return std::move(*answer);
    if (auto answer = take(response_.next_chunk())) return std::move(*answer);
  }
}

dovek_async::Async<std::optional<Item>> ChunkStream::next_async() {
  for (;;) {
    if (auto answer = answer_now()) co_return std::move(*answer);
    auto reading = response_.next_chunk_async();
    if (auto answer = take(co_await std::move(reading))) co_return std::move(*answer);
  }
}

}  // namespace dovek_core::gateway::chat::stream
