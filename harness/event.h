#pragma once

// What a native agent does during a turn, in a form that names no agent's own messages. Every
// event begins with the agent's id of the turn it belongs to; events own what they carry.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "formats/json_value.h"

namespace dovek_harness::event {

using Json = dovek_formats::json::Value;

enum class TurnOutcome : uint8_t { Completed = 0, Interrupted = 1, Failed = 2 };

// The agent took up an input steered into the running turn; `client_id` is the steer's id.
struct InputStarted {
  std::string turn_id, client_id;
};
// The agent recorded a user message that no steered input awaits, normally the turn's prompt.
struct UserMessageRecorded {
  std::string turn_id;
  uint64_t timestamp = 0;
};
struct AssistantMessage {
  std::string turn_id, item_id, text;
};
struct ToolStarted {
  std::string turn_id, item_id, tool;
  Json input;
};
struct ToolOutputDelta {
  std::string turn_id, item_id, delta;
};
struct ToolCompleted {
  std::string turn_id, item_id, tool, output;
  bool success = false;
};
struct ReasoningDelta {
  std::string turn_id, item_id, delta;
};
struct Question {
  std::string turn_id;
  Json request_id, questions;
};
// A request Dovek does not support; the consumer declines it.
struct UnsupportedRequest {
  std::string turn_id;
  Json request_id;
};
struct CommandApproval {
  std::string turn_id, item_id, command, cwd;
  std::vector<std::string> decisions;
  Json request_id;
};
struct ToolApproval {
  std::string turn_id, tool, cwd;
  Json input, request_id;
};
struct TextDelta {
  std::string turn_id, item_id, delta;
};
struct TurnFinished {
  std::string turn_id;
  TurnOutcome outcome = TurnOutcome::Completed;
};

// The alternatives in their fixed order.
using Event =
    std::variant<InputStarted, UserMessageRecorded, AssistantMessage, ToolStarted, ToolOutputDelta, ToolCompleted,
                 ReasoningDelta, Question, UnsupportedRequest, CommandApproval, ToolApproval, TextDelta, TurnFinished>;

// The turn id every event begins with.
const std::string& turn_id(const Event& e);

}  // namespace dovek_harness::event
