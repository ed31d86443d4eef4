#include "dovek-core/gateway/chat/stream.h"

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

std::optional<Item> decode_event(std::string_view data, std::deque<ChatChunkEvent>& rest, bool& ended) {
  std::string_view trimmed = dovek_text::trim_white_space(data);
  if (trimmed == "[DONE]") {
    ended = true;
    return Item{finish("")};
  }
  if (data.empty()) return std::nullopt;
  auto value = dovek_formats::json::parse(data);
  if (!value) {
    std::string error = value.error().to_string();
    dovek_log::warn(kTarget, "skipping malformed SSE chunk", {{"error", error}});
    return std::nullopt;
  }
  if (const auto* error = value->find("error")) {
    ended = true;
    return Item{DovekError(DovekError::ModelStream{stream_failure_kind(*error)})};
  }
  auto chunk = dovek_formats::from_value<wire::ChatChunk>(*value);
  if (!chunk) {
    std::string error = chunk.error().to_string();
    dovek_log::warn(kTarget, "skipping malformed SSE chunk", {{"error", error}});
    return std::nullopt;
  }
  auto events = events_from_chunk(std::move(*chunk));
  if (events.empty()) return std::nullopt;
  rest.insert(rest.end(), std::make_move_iterator(events.begin() + 1), std::make_move_iterator(events.end()));
  return Item{std::move(events.front())};
}

std::optional<Item> ChunkStream::next() {
  if (finished_) return std::nullopt;
  if (!queue_.empty()) {
    Item item{std::move(queue_.front())};
    queue_.pop_front();
    return item;
  }
  for (;;) {
    if (stop_.stop_requested()) {
      finished_ = true;
      return Item{finish("cancelled")};
    }
    while (reader_.has_event()) {
      if (auto item = decode_event(reader_.pop_event().data, queue_, finished_)) return item;
      if (finished_) return std::nullopt;
    }
    if (reader_error_) {
      finished_ = true;
      return Item{DovekError(DovekError::StreamInterrupted{"sse parse: " + *reader_error_})};
    }
    if (body_ended_) {
      finished_ = true;
      return std::nullopt;
    }
    auto chunk = response_.next_chunk();
    if (!chunk) {
      if (chunk.error().kind == dovek_http::ErrorKind::Cancelled && stop_.stop_requested()) continue;
      finished_ = true;
      return Item{DovekError(DovekError::StreamInterrupted{"sse parse: " + chunk.error().to_string()})};
    }
    if (!*chunk) {
      body_ended_ = true;
      continue;
    }
    // Events completed before a fault are still handed out first.
    if (auto fed = reader_.feed(**chunk); !fed) reader_error_ = fed.error();
  }
}

}  // namespace dovek_core::gateway::chat::stream
