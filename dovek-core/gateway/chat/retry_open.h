#pragma once

// Opening a chat completion: the request for one attempt, the transport-error rule, and the
// attempt loop with its back-off.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/retry.h"
#include "http/client.h"

namespace dovek_core::gateway::chat::retry_open {

// No redirects followed; callers add their time limits.
dovek_http::ClientOptions api_client_builder();

// The chat session's client: no redirects, a 30-second connection limit.
dovek_http::Client chat_client();

// The request for one attempt. The gateway form carries the bearer token; the Ollama form is
// the plain value tree without "serving_mode", with "reasoning_effort":"none" and no token.
[[nodiscard]] std::expected<dovek_http::Request, DovekError> chat_request_builder(const std::string& url,
                                                                                  const std::string& token, bool ollama,
                                                                                  const ChatRequest& request);

struct Retry {};

// Retries a retryable transport error while attempts remain and fewer than 4 transport
// retries were made (advancing `transport_retries`); otherwise Http.
[[nodiscard]] std::variant<Retry, DovekError> classify_chat_transport_error(dovek_http::Error error, uint32_t attempt,
                                                                            const retry::RetryPolicy& policy,
                                                                            uint32_t& transport_retries);

// A time-out, a failed connection, or a failure while sending or reading the body.
bool is_retryable_transport_error(const dovek_http::Error& error);

// The base URL without trailing "/" plus `path`.
std::string endpoint_url(std::string_view base_url, std::string_view path);

// 200 ms base; 5 attempts for the standard serving mode, 1 otherwise.
retry::RetryPolicy chat_retry_policy(ServingMode mode);

// Waits `delay` on the caller's loop, or less when `stop` is requested (from any thread), not at
// all when it already was. The loop goes on with other work meanwhile.
[[nodiscard]] dovek_async::Async<void> sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop);

// What the attempt loop waits with; tests pass a recorder.
using Sleep = std::function<void(std::chrono::milliseconds)>;

struct OpenOptions {
  std::string base_url;
  std::string token;
  bool ollama = false;
  std::stop_token stop;
  Sleep sleep;  // empty: the caller waits on its loop, woken by `stop`
  // The turn's one retry allowance, shared by status and transport retries (each taken while
  // it is below 4); null: a fresh counter for this opening.
  uint32_t* retries = nullptr;
};

// Sends the request with retries and returns the 2xx response for streaming, awaited on the
// caller's loop: the exchange and the back-off hold no thread. `request` must outlive it.
[[nodiscard]] dovek_async::Async<std::expected<dovek_http::Response, DovekError>> open_chat_async(
    const dovek_http::Client& client, const ChatRequest& request, OpenOptions options);

// The same on a plain thread, which it blocks.
[[nodiscard]] std::expected<dovek_http::Response, DovekError> open_chat(const dovek_http::Client& client,
                                                                        const ChatRequest& request,
                                                                        const OpenOptions& options);

}  // namespace dovek_core::gateway::chat::retry_open
