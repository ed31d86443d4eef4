#pragma once

// One chat-completions request and its compact body for the model gateway.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/model_options.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/wire_request.h"
#include "formats/json_value.h"

namespace dovek_core::gateway::chat::envelope {

using ServingMode = dovek_config::model_options::Speed;
using ReasoningEffort = dovek_config::model_options::ReasoningEffort;

enum class ToolChoiceMode : uint8_t { Auto, None, Required };

// A mode ("auto", "none", "required") or one named function.
struct ChatToolChoice {
  struct Function {
    std::string name;
    friend bool operator==(const Function&, const Function&) = default;
  };
  std::variant<ToolChoiceMode, Function> value;
  friend bool operator==(const ChatToolChoice&, const ChatToolChoice&) = default;
};

struct ChatRequest {
  std::string model;
  ServingMode serving_mode = ServingMode::Standard;
  std::vector<wire::ChatMessage> messages;
  std::optional<wire::ToolList> tools;
  std::optional<ChatToolChoice> tool_choice;
  std::optional<double> temperature;
  std::optional<uint64_t> max_tokens;
  std::optional<ReasoningEffort> reasoning_effort;
  bool stream = true;
  std::optional<bool> include_usage;  // sent as "stream_options"

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;

  // The request as a value tree (objects ordered by key): the plain form a local Ollama server
  // takes after its adjustments.
  [[nodiscard]] std::expected<dovek_formats::json::Value, DovekError> serialize() const;
};

// Decoded bytes of the data URLs of a whole request, and of its JSON body.
inline constexpr uint64_t kInlineDataBudget = 52'428'800;
inline constexpr uint64_t kBodyLimit = 100'663'296;

// The gateway body: compact JSON, members in the gateway's order. Fails with
// AttachmentRequestTooLarge, ChatRequestTooLarge or Json.
[[nodiscard]] std::expected<std::string, DovekError> encode(const ChatRequest& request);

// Estimated decoded bytes of one data URL; 0 for any other text.
uint64_t inline_data_bytes(std::string_view text);

}  // namespace dovek_core::gateway::chat::envelope

namespace dovek_core::gateway::chat {
using envelope::ChatRequest;
using envelope::ChatToolChoice;
using envelope::ServingMode;
using envelope::ToolChoiceMode;
}  // namespace dovek_core::gateway::chat
