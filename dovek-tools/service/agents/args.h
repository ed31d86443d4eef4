#pragma once

// What the model sees and sends for the agent tools: their arguments (send_message and
// followup_task share theirs), the definitions built from them, and agent messages as results
// carry them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_options.h"
#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "mirel-core/completion/request.h"
#include "session-store/agent_message.h"

namespace dovek_formats {
class Writer;
}

namespace dovek_tools::agents::tools {

inline constexpr std::string_view kSendMessageName = "send_message";
inline constexpr std::string_view kSendMessageDescription =
    "Send a message to /root or an active local agent. The runtime authenticates the sender.";
inline constexpr std::string_view kFollowupTaskName = "followup_task";
inline constexpr std::string_view kFollowupTaskDescription = "Send follow-up work to an existing local child agent.";

struct SpawnAgentArgs {
  std::string message;
  std::optional<std::string> task_name;
  std::optional<std::string> workdir;
  std::optional<std::string> model;
  std::optional<dovek_config::model_options::ReasoningEffort> reasoning_effort;
  friend bool operator==(const SpawnAgentArgs&, const SpawnAgentArgs&) = default;
};

// send_message's and followup_task's arguments, as the runtime takes them.
struct AgentMessageArgs {
  std::string target;
  std::string message;
  friend bool operator==(const AgentMessageArgs&, const AgentMessageArgs&) = default;
};
// The same two fields read under each tool's own record name, which reading errors show.
struct SendMessageArgs {
  std::string target;
  std::string message;
};
struct FollowupTaskArgs {
  std::string target;
  std::string message;
};

struct WaitAgentArgs {
  std::vector<std::string> targets;
  std::optional<uint64_t> timeout_ms;
  friend bool operator==(const WaitAgentArgs&, const WaitAgentArgs&) = default;
};

struct ListAgentsArgs {
  friend bool operator==(const ListAgentsArgs&, const ListAgentsArgs&) = default;
};

struct InterruptAgentArgs {
  std::string target;
  friend bool operator==(const InterruptAgentArgs&, const InterruptAgentArgs&) = default;
};

// The whole definitions of the agent tools that describe themselves.
mirel_core::completion::request::ToolDefinition spawn_agent_definition();
mirel_core::completion::request::ToolDefinition wait_agent_definition();
mirel_core::completion::request::ToolDefinition list_agents_definition();
mirel_core::completion::request::ToolDefinition interrupt_agent_definition();

// The schema of AgentMessageArgs.
dovek_formats::json::Value message_parameters_schema();

// One message at the writer's position: sequence, from, to, message, in that order.
void agent_message_json(dovek_formats::Writer& w, const dovek_session_store::agent_message::AgentMessage& message);
// send_message's result: the message alone, indented by two spaces.
std::string agent_message_pretty(const dovek_session_store::agent_message::AgentMessage& message);

}  // namespace dovek_tools::agents::tools

DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::SpawnAgentArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::AgentMessageArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::SendMessageArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::FollowupTaskArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::WaitAgentArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::ListAgentsArgs);
DOVEK_DECLARE_CODEC(dovek_tools::agents::tools::InterruptAgentArgs);
