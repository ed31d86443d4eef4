#pragma once

// The streamed answer of a chat request as events, and prompt-cache warming.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/gateway/wire.h"
#include "http/client.h"

namespace dovek_async {
template <class T>
class TaskHandle;
}  // namespace dovek_async

namespace dovek_core::gateway::chat {

struct ToolCallFragment {
  uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // a piece of the JSON arguments
  friend bool operator==(const ToolCallFragment&, const ToolCallFragment&) = default;
};

struct FinishEvent {
  std::string reason;
  std::optional<ServingMode> serving_mode;
  friend bool operator==(const FinishEvent&, const FinishEvent&) = default;
};

// One event of a stream. Text is the visible answer, Reasoning the model's reasoning.
struct ChatChunkEvent {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Reasoning {
    std::string text;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
  };
  using ReasoningMeta = dovek_session_store::content::ReasoningMeta;
  using Usage = wire::UsageWire;
  using Finish = FinishEvent;

  std::variant<Text, Reasoning, ReasoningMeta, ToolCallFragment, Usage, Finish> value;
  friend bool operator==(const ChatChunkEvent&, const ChatChunkEvent&) = default;
};

// The events of one chunk: the first choice's reasoning, reasoning meta, text, tool-call
// fragments and finish, then usage.
std::vector<ChatChunkEvent> events_from_chunk(wire::ChatChunk chunk);
// The same events appended to a stream's queue.
void append_events(wire::ChatChunk& chunk, std::vector<ChatChunkEvent>& out);

// The stable opening of every request of a session, which the gateway may cache.
struct CachePrefix {
  std::string model;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_supplement;
  bool plan_mode = false;
  ServingMode serving_mode = ServingMode::Standard;
  friend bool operator==(const CachePrefix&, const CachePrefix&) = default;
};

// The tools a session's request carries, from its dispatch's `tools`: outside a side conversation
// the goal tools are added and the list sorted by name; the planning tool of the other mode
// ("update_plan" in plan mode, "propose_plan" outside it) is left out.
std::vector<wire::ToolDefinition> request_tools(const std::vector<wire::ToolDefinition>& tools, bool plan_mode,
                                                bool side_conversation);

// The non-streamed request that primes the cache: the prefix's system messages, one user
// message "warm", the tools as the session's requests carry them, max_tokens 0.
ChatRequest warm_cache_request(const CachePrefix& prefix, const std::vector<wire::ToolDefinition>& tools);

// No redirects, 30-second connection and whole-request limits.
std::optional<dovek_http::Client> build_warm_client();

void log_warm_failure(uint16_t status, std::string_view body);

// One best-effort warm request on `ex` (an executor that may block, such as the blocking pool),
// for Anthropic models only. Never reports an error; it only logs at debug level.
dovek_async::TaskHandle<void> spawn_cache_warm(dovek_async::Executor ex, std::string base_url, std::string token,
                                               CachePrefix prefix, std::vector<wire::ToolDefinition> tools);

// The same work, run on the calling thread.
void run_cache_warm(const std::string& base_url, const std::string& token, const CachePrefix& prefix,
                    std::vector<wire::ToolDefinition> tools, std::optional<dovek_http::Client> client = std::nullopt);

}  // namespace dovek_core::gateway::chat
