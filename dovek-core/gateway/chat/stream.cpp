#include "dovek-core/gateway/chat/stream.h"

#include "async/awaitable.h"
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

// The events of a chunk read straight from the parsed text, when it holds just what its value
// tree would and no error object; false for anything else, a failed read included.
bool decode_plain(std::string_view data, std::vector<ChatChunkEvent>& events, DecodeScratch& scratch,
                  bool data_is_utf8) {
  dovek_formats::json::Doc& doc = scratch.doc;
  dovek_formats::json::Doc::parse_into(doc, data, dovek_formats::json::kMaxDepth, data_is_utf8);
  if (!doc.matches_tree() || doc.member(0, "error")) return false;
  if (!wire::read_chunk_into(doc, scratch.chunk)) return false;
  append_events(scratch.chunk, events);
  return true;
}

}  // namespace

std::optional<DovekError> decode_event(std::string_view data, std::vector<ChatChunkEvent>& events, bool& ended) {
  DecodeScratch scratch;
  return decode_event(data, events, ended, scratch);
}

std::optional<DovekError> decode_event(std::string_view data, std::vector<ChatChunkEvent>& events, bool& ended,
                                       DecodeScratch& scratch, bool data_is_utf8) {
  // Only data holding the marker can trim to it; trimming decodes every character.
  if (data.find("[DONE]") != std::string_view::npos && dovek_text::trim_white_space(data) == "[DONE]") {
    ended = true;
    events.push_back(finish(""));
    return std::nullopt;
  }
  if (data.empty()) return std::nullopt;
  // What is not plain goes through the value tree, whose messages are the ones reported.
  if (decode_plain(data, events, scratch, data_is_utf8)) return std::nullopt;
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

bool ChunkStream::take_queued(std::optional<std::optional<Item>>& answer) {
  if (queue_head_ == queue_.size()) return false;
  // Built where the answer is handed out from, so that the event is moved once on its way.
  answer.emplace(std::in_place, std::move(queue_[queue_head_++]));
  if (queue_head_ == queue_.size()) {
    queue_.clear();
    queue_head_ = 0;
  }
  return true;
}

std::optional<std::optional<Item>> ChunkStream::answer_now() {
  // One answer object on every path, which the caller's is.
  std::optional<std::optional<Item>> answer;
  if (finished_) {
    answer.emplace();
    return answer;
  }
  if (take_queued(answer)) return answer;
  if (stop_.stop_requested()) {
    finished_ = true;
    answer.emplace(finish("cancelled"));
    return answer;
  }
  while (reader_.has_event()) {
    // The reader requires UTF-8, so the data's strings need no second check.
    if (auto error = decode_event(reader_.take_event_data(), queue_, finished_, scratch_, /*data_is_utf8=*/true)) {
      answer.emplace(std::in_place, std::move(*error));
      return answer;
    }
    if (take_queued(answer)) return answer;
    if (finished_) {
      answer.emplace();
      return answer;
    }
  }
  if (reader_error_) {
    finished_ = true;
    answer.emplace(DovekError(DovekError::StreamInterrupted{"sse parse: " + *reader_error_}));
    return answer;
  }
  if (body_ended_) {
    finished_ = true;
    answer.emplace();
  }
  return answer;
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
  response_.reuse(std::move(**chunk));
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
    // A paced read waits for the time, not for the gateway: what the gateway sends meanwhile
    // wakes nothing and is read as one piece.
    auto reading = pace_ ? response_.next_chunk_async(next_read_) : response_.next_chunk_async();
    auto chunk = co_await std::move(reading);
    if (pace_ && chunk && *chunk) next_read_ = pace_(std::chrono::steady_clock::now());
    if (auto answer = take(std::move(chunk))) co_return std::move(*answer);
  }
}

}  // namespace dovek_core::gateway::chat::stream
