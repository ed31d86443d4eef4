#include "dovek-runtime/memory_worker/generation/consolidation.h"

#include <chrono>
#include <variant>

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
  request.reasoning_effort = dovek_config::model_options::ReasoningEffort::None;
  request.stream = true;
  return request;
}

// Blocks until the stream ends; a fresh token that only an abandoning caller cancels.
[[nodiscard]] std::expected<std::string, DovekError> run_consolidation(const std::string& access_token,
                                                                       const std::string& base_url,
                                                                       const ChatRequest& request,
                                                                       const CancelToken& cancel) {
  auto options = dovek_core::gateway::chat::retry_open::api_client_builder();
  options.timeout = kClientTimeout;
  dovek_http::Client client(options);
  auto stream =
      dovek_core::gateway::chat::open_stream::open_chat_stream(client, base_url, access_token, request, cancel);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::string text;
  while (auto item = stream->next()) {
    if (auto* error = std::get_if<DovekError>(&*item)) return std::unexpected(std::move(*error));
    const auto& event = std::get<ChatChunkEvent>(*item).value;
    if (const auto* fragment = std::get_if<ChatChunkEvent::Text>(&event)) {
      if (text.size() + fragment->text.size() > kMaxConsolidationAnswerBytes)
        return consolidator_refused("memory consolidator output exceeded its limit");
      text.append(fragment->text);
    } else if (!std::holds_alternative<ChatChunkEvent::Usage>(event) &&
               !std::holds_alternative<ChatChunkEvent::Finish>(event)) {
      return consolidator_refused("memory consolidator returned a disallowed event");
    }
  }
  return text;
}

}  // namespace

dovek_async::Async<std::expected<std::string, DovekError>> generate_consolidation(std::string access_token,
                                                                                  const dovek_config::Config& config,
                                                                                  std::string model,
                                                                                  std::string user_message) {
  CancelToken cancel;
  auto body = [](std::string token, std::string base_url, ChatRequest request,
                 CancelToken cancel) -> dovek_async::Async<std::expected<std::string, DovekError>> {
    co_return run_consolidation(token, base_url, request, cancel);
  };
  // A thread of its own: the answer may take the whole client timeout, and the blocking pool's
  // few threads carry the file work of every turn meanwhile.
  auto op =
      dovek_async::run_on_own_thread(body(std::move(access_token), config.development.api_url,
                                          consolidation_request(std::move(model), std::move(user_message)), cancel),
                                     [cancel] { cancel.cancel(); });
  co_return co_await std::move(op);
}

}  // namespace dovek_runtime::memory_worker::generation::consolidation
