#pragma once

// Opening a turn's chat stream: the retrying open raced against the turn's cancel token, and
// the stream a cancelled opening gives (one finish event "cancelled").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "async/fwd.h"
#include "async/waiters.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/gateway/chat/stream.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::gateway::chat::open_stream {

class ChatStream {
 public:
  // The stream of a cancelled opening.
  static ChatStream cancelled();
  ChatStream(stream::ChunkStream inner, std::stop_source stop, dovek_async::Subscription wake);

  std::optional<stream::Item> next();
  // The same, awaited on the caller's loop.
  dovek_async::Async<std::optional<stream::Item>> next_async();
  // What next_async gives when it needs no read; none when it would read (or wait).
  std::optional<std::optional<stream::Item>> next_ready() {
    if (!inner_) return std::nullopt;
    return inner_->next_ready();
  }
  // Reads paced by `pace` (ChunkStream::pace_reads); a cancelled opening has nothing to read.
  void pace_reads(ReadPace pace, bool keep_deltas = false) {
    if (inner_) inner_->pace_reads(std::move(pace), keep_deltas);
  }
  bool paced() const { return inner_ && inner_->paced(); }
  bool merges_paced_text() const { return inner_ && inner_->merges_paced_text(); }
  // Lower and upper bound of the items left; the upper one is none while the gateway streams.
  std::pair<size_t, std::optional<size_t>> size_hint() const;
  // Ends a waiting or later read as a cancellation does (a deadline that passed); any thread.
  void interrupt();
  // The same as a handle of its own, which stays valid after the stream has gone.
  std::stop_source interrupter() const { return stop_; }

 private:
  ChatStream() = default;
  std::optional<stream::ChunkStream> inner_;
  std::stop_source stop_;
  dovek_async::Subscription wake_;  // keeps the cancel token waking the body reads
  bool cancelled_pending_ = false;
};

struct Gateway {
  const dovek_http::Client& client;
  std::string base_url;
  std::string token;
  bool ollama = false;  // no credentials: no token is sent
};

// Sends `request` with retries drawn from the shared `retries` allowance, awaited on the caller's
// loop (which then reads the stream). A token that fires at any point gives the cancelled stream,
// never an error. `sleep`, when given, replaces the back-off waits (tests); cancellation is still
// checked after each. `gateway.client`, `request` and `retries` must outlive it.
[[nodiscard]] dovek_async::Async<std::expected<ChatStream, DovekError>> open_with_retries_async(
    Gateway gateway, const ChatRequest& request, dovek_execution_contracts::cancel::CancelToken cancel,
    uint32_t& retries, retry_open::Sleep sleep = {});

// The same on a plain thread, which it blocks.
[[nodiscard]] std::expected<ChatStream, DovekError> open_with_retries(
    const Gateway& gateway, const ChatRequest& request, const dovek_execution_contracts::cancel::CancelToken& cancel,
    uint32_t& retries, const retry_open::Sleep& sleep = {});

// The same with a fresh counter, for requests outside a turn: awaited, and blocking.
[[nodiscard]] dovek_async::Async<std::expected<ChatStream, DovekError>> open_chat_stream_async(
    const dovek_http::Client& client, std::string base_url, std::string token, const ChatRequest& request,
    dovek_execution_contracts::cancel::CancelToken cancel);
[[nodiscard]] std::expected<ChatStream, DovekError> open_chat_stream(
    const dovek_http::Client& client, std::string base_url, std::string token, const ChatRequest& request,
    const dovek_execution_contracts::cancel::CancelToken& cancel);

// Waits `delay` on the caller's loop unless the token fires first (from any thread); true when
// it did. The loop goes on with other work meanwhile.
[[nodiscard]] dovek_async::Async<bool> sleep_or_cancelled(std::chrono::milliseconds delay,
                                                          dovek_execution_contracts::cancel::CancelToken cancel);

}  // namespace dovek_core::gateway::chat::open_stream
