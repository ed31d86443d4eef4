/*
 * Opens a chat stream under a cancel token and wraps the result so that cancellation reads as a
 * normal end. The token's callback fires a stop source which the opening watches and which the
 * finished ChatStream keeps for its body reads. A cancelled opening has no inner stream, just a
 * flag for one last event. The blocking functions run the same coroutines on the calling thread.
 */
#include "dovek-core/gateway/chat/open_stream.h"

#include <stop_token>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"

namespace dovek_core::gateway::chat::open_stream {

using dovek_execution_contracts::cancel::CancelToken;

namespace {

stream::Item cancelled_finish() { return ChatChunkEvent{FinishEvent{"cancelled", std::nullopt}}; }

}  // namespace

// inner_ stays empty, and that is how the other methods recognise a cancelled opening.
ChatStream ChatStream::cancelled() {
  ChatStream s;
  s.cancelled_pending_ = true;
  return s;
}

// `inner` must have been built with a token of this same `stop`, or interrupt() would not reach
// its reads.
ChatStream::ChatStream(stream::ChunkStream inner, std::stop_source stop, dovek_async::Subscription wake)
    : inner_(std::move(inner)), stop_(std::move(stop)), wake_(std::move(wake)) {}

void ChatStream::interrupt() { stop_.request_stop(); }

std::optional<stream::Item> ChatStream::next() {
  if (inner_) return inner_->next();
  if (!cancelled_pending_) return std::nullopt;
  // Cleared before the event is given, so the next call reports the end.
  cancelled_pending_ = false;
  return cancelled_finish();
}

namespace {
// `pending` refers to a member of the ChatStream, so the stream must stay alive and in place until
// this has run.
dovek_async::Async<std::optional<stream::Item>> next_of_cancelled(bool& pending) {
  if (!pending) co_return std::nullopt;
  pending = false;
  co_return cancelled_finish();
}
}  // namespace

dovek_async::Async<std::optional<stream::Item>> ChatStream::next_async() {
  // The stream's own read, without a frame of this one around it.
  if (inner_) return inner_->next_async();
  return next_of_cancelled(cancelled_pending_);
}

std::pair<size_t, std::optional<size_t>> ChatStream::size_hint() const {
  if (inner_) return {0, std::nullopt};
  size_t left = cancelled_pending_ ? 1 : 0;
  return {left, left};
}

dovek_async::Async<bool> sleep_or_cancelled(std::chrono::milliseconds delay, CancelToken cancel) {
  std::stop_source stop;
  // The copy in the callback shares its state with `stop`, so a request through either one is seen
  // by the sleep.
  auto on_cancel = cancel.on_cancel([stop]() mutable { stop.request_stop(); });
  // Asked again after registering, so a token that fired earlier also cuts the sleep short.
  if (cancel.is_cancelled()) stop.request_stop();
  auto sleeping = retry_open::sleep_unless_stopped(delay, stop.get_token());
  co_await std::move(sleeping);
  // The answer comes from the token, not from how the sleep ended: a cancellation that lands just
  // as the time runs out still counts.
  co_return cancel.is_cancelled();
}

dovek_async::Async<std::expected<ChatStream, DovekError>> open_with_retries_async(Gateway gateway,
                                                                                  const ChatRequest& request,
                                                                                  CancelToken cancel, uint32_t& retries,
                                                                                  retry_open::Sleep sleep) {
  if (cancel.is_cancelled()) co_return ChatStream::cancelled();
  std::stop_source stop;
  auto wake = cancel.on_cancel([stop]() mutable { stop.request_stop(); });
  retry_open::OpenOptions options;
  options.base_url = gateway.base_url;
  options.token = gateway.token;
  options.ollama = gateway.ollama;
  options.stop = stop.get_token();
  options.retries = &retries;
  // An empty `sleep` leaves the default of the options in place.
  if (sleep) options.sleep = sleep;
  auto opening = retry_open::open_chat_async(gateway.client, request, std::move(options));
  auto response = co_await std::move(opening);
  // Whatever the opening ended with, a fired token makes it a cancelled stream.
  if (cancel.is_cancelled()) co_return ChatStream::cancelled();
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Taken before `stop` is moved. The order in which arguments are evaluated is not fixed, and a
  // moved-from stop source gives a token that can never be stopped.
  auto token = stop.get_token();
  co_return ChatStream(stream::ChunkStream(std::move(*response), token), std::move(stop), std::move(wake));
}

std::expected<ChatStream, DovekError> open_with_retries(const Gateway& gateway, const ChatRequest& request,
                                                        const CancelToken& cancel, uint32_t& retries,
                                                        const retry_open::Sleep& sleep) {
  // Optional because a ChatStream cannot be default-constructed from outside; the slot is filled
  // when the coroutine ends.
  std::optional<std::expected<ChatStream, DovekError>> out;
  dovek_async::run_here(dovek_async::into(open_with_retries_async(gateway, request, cancel, retries, sleep), out));
  return std::move(*out);
}

dovek_async::Async<std::expected<ChatStream, DovekError>> open_chat_stream_async(const dovek_http::Client& client,
                                                                                 std::string base_url,
                                                                                 std::string token,
                                                                                 const ChatRequest& request,
                                                                                 CancelToken cancel) {
  uint32_t retries = 0;
  auto opening = open_with_retries_async(Gateway{client, std::move(base_url), std::move(token), false}, request,
                                         std::move(cancel), retries);
  // Awaited here rather than handed on, because the opening holds a reference to `retries`, which
  // lives in this coroutine's frame.
  co_return co_await std::move(opening);
}

std::expected<ChatStream, DovekError> open_chat_stream(const dovek_http::Client& client, std::string base_url,
                                                       std::string token, const ChatRequest& request,
                                                       const CancelToken& cancel) {
  uint32_t retries = 0;
  return open_with_retries(Gateway{client, std::move(base_url), std::move(token), false}, request, cancel, retries);
}

}  // namespace dovek_core::gateway::chat::open_stream
