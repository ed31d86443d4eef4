/*
 * Sends one consolidation prompt to the chat gateway and gathers the streamed answer into a
 * string. generate_consolidation builds the request and hands it to run_consolidation, which opens
 * the stream and reads events one by one until it ends. The first error, forbidden event or excess
 * byte ends the call, and the text gathered so far is dropped with it. The answer is not parsed
 * here.
 */
#include "dovek-runtime/memory_worker/generation/consolidation.h"

#include <chrono>
#include <variant>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-core/gateway/chat/open_stream.h"
#include "execution-contracts/cancel.h"

namespace dovek_runtime::memory_worker::generation::consolidation {

namespace {

using dovek_core::DovekError;
using dovek_core::gateway::chat::ChatChunkEvent;
using dovek_core::gateway::chat::ChatRequest;
using CancelToken = dovek_execution_contracts::cancel::CancelToken;

constexpr std::chrono::seconds kClientTimeout{30};
// Beside the 65536-byte answer limit this leaves room for 16 bytes per token on average.
constexpr uint64_t kMaxOutputTokens = 4096;

std::unexpected<DovekError> consolidator_refused(std::string_view why) {
  return std::unexpected(DovekError(DovekError::StreamInterrupted{std::string(why)}));
}

ChatRequest consolidation_request(std::string model, std::string user_message) {
  namespace wire = dovek_core::gateway::wire;
  ChatRequest request;
  request.model = std::move(model);
  request.serving_mode = dovek_core::gateway::chat::ServingMode::Standard;
  request.messages.push_back(
      wire::ChatMessage{"system", std::string(kConsolidationSystemPrompt), std::nullopt, std::nullopt});
  request.messages.push_back(wire::ChatMessage{"user", std::move(user_message), std::nullopt, std::nullopt});
  request.temperature = 0.0;
  request.max_tokens = kMaxOutputTokens;
  // With reasoning on, its events could reach run_consolidation and be refused there.
  request.reasoning_effort = dovek_config::model_options::ReasoningEffort::None;
  request.stream = true;
  return request;
}

// Awaited on the caller's loop until the stream ends: the answer may take the whole client
// timeout and holds no thread meanwhile. An abandoning caller ends it.
[[nodiscard]] dovek_async::Async<std::expected<std::string, DovekError>> run_consolidation(std::string access_token,
                                                                                           std::string base_url,
                                                                                           ChatRequest request) {
  auto options = dovek_core::gateway::chat::retry_open::api_client_builder();
  options.timeout = kClientTimeout;
  dovek_http::Client client(options);
  auto opening = dovek_core::gateway::chat::open_stream::open_chat_stream_async(client, std::move(base_url),
                                                                                std::move(access_token), request, {});
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string text;
  for (;;) {
    auto reading = stream->next_async();
    auto item = co_await std::move(reading);
    // A stream that ends without any text is still a success; judging such an answer is left to
    // the caller.
    if (!item) break;
    if (auto* error = std::get_if<DovekError>(&*item)) co_return std::unexpected(std::move(*error));
    const auto& event = std::get<ChatChunkEvent>(*item).value;
    if (const auto* fragment = std::get_if<ChatChunkEvent::Text>(&event)) {
      // Tested before appending, so the text never passes the limit: 65536 bytes in all are
      // accepted, and one more refuses the call.
      if (text.size() + fragment->text.size() > kMaxConsolidationAnswerBytes)
        co_return consolidator_refused("memory consolidator output exceeded its limit");
      text.append(fragment->text);
    } else if (!std::holds_alternative<ChatChunkEvent::Usage>(event) &&
               !std::holds_alternative<ChatChunkEvent::Finish>(event)) {
      // Reached for any kind but Text, Usage and Finish, so an event kind added later is refused
      // unless it is named above. Finish does not end the loop; text after it is still appended.
      co_return consolidator_refused("memory consolidator returned a disallowed event");
    }
  }
  co_return text;
}

}  // namespace

dovek_async::Async<std::expected<std::string, DovekError>> generate_consolidation(std::string access_token,
                                                                                  const dovek_config::Config& config,
                                                                                  std::string model,
                                                                                  std::string user_message) {
  // config is read when this body runs and its URL is copied into the inner call, so it must live
  // until then but not through the stream.
  auto op = run_consolidation(std::move(access_token), config.development.api_url,
                              consolidation_request(std::move(model), std::move(user_message)));
  co_return co_await std::move(op);
}

}  // namespace dovek_runtime::memory_worker::generation::consolidation
