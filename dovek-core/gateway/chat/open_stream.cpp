#include "dovek-core/gateway/chat/open_stream.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace dovek_core::gateway::chat::open_stream {

using dovek_execution_contracts::cancel::CancelToken;

namespace {

stream::Item cancelled_finish() { return ChatChunkEvent{FinishEvent{"cancelled", std::nullopt}}; }

}  // namespace

ChatStream ChatStream::cancelled() {
  ChatStream s;
  s.cancelled_pending_ = true;
  return s;
}

ChatStream::ChatStream(stream::ChunkStream inner, std::stop_source stop, dovek_async::Subscription wake)
    : inner_(std::move(inner)), stop_(std::move(stop)), wake_(std::move(wake)) {}

void ChatStream::interrupt() { stop_.request_stop(); }

std::optional<stream::Item> ChatStream::next() {
  if (inner_) return inner_->next();
  if (!cancelled_pending_) return std::nullopt;
  cancelled_pending_ = false;
  return cancelled_finish();
}

std::pair<size_t, std::optional<size_t>> ChatStream::size_hint() const {
  if (inner_) return {0, std::nullopt};
  size_t left = cancelled_pending_ ? 1 : 0;
  return {left, left};
}

bool sleep_or_cancelled(std::chrono::milliseconds delay, const CancelToken& cancel) {
  std::stop_source stop;
  auto wake = cancel.on_cancel([stop]() mutable { stop.request_stop(); });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop.get_token(), delay, [] { return false; });
  return cancel.is_cancelled();
}

std::expected<ChatStream, DovekError> open_with_retries(const Gateway& gateway, const ChatRequest& request,
                                                        const CancelToken& cancel, uint32_t& retries,
                                                        const retry_open::Sleep& sleep) {
  if (cancel.is_cancelled()) return ChatStream::cancelled();
  std::stop_source stop;
  auto wake = cancel.on_cancel([stop]() mutable { stop.request_stop(); });
  retry_open::OpenOptions options;
  options.base_url = gateway.base_url;
  options.token = gateway.token;
  options.ollama = gateway.ollama;
  options.stop = stop.get_token();
  options.retries = &retries;
  if (sleep) options.sleep = sleep;
  auto response = retry_open::open_chat(gateway.client, request, options);
  // Whatever the opening ended with, a fired token makes it a cancelled stream.
  if (cancel.is_cancelled()) return ChatStream::cancelled();
  if (!response) return std::unexpected(std::move(response.error()));
  auto token = stop.get_token();
  return ChatStream(stream::ChunkStream(std::move(*response), token), std::move(stop), std::move(wake));
}

std::expected<ChatStream, DovekError> open_chat_stream(const dovek_http::Client& client, std::string base_url,
                                                       std::string token, const ChatRequest& request,
                                                       const CancelToken& cancel) {
  uint32_t retries = 0;
  return open_with_retries(Gateway{client, std::move(base_url), std::move(token), false}, request, cancel, retries);
}

}  // namespace dovek_core::gateway::chat::open_stream
