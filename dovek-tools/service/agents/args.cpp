#include "dovek-tools/service/agents/args.h"

#include "dovek-tools/codec_support.h"
#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::agents::tools {

constexpr auto describe(dovek_formats::tag_t<SpawnAgentArgs>) {
  using namespace dovek_formats;
  using A = SpawnAgentArgs;
  constexpr FieldSchema kNullable{.nullable = true};
  return record<A>(
      "SpawnAgentArgs", req("message", &A::message),
      opt("task_name", &A::task_name, kSeqRequired).with({.max_length = 256, .nullable = true}),
      opt("workdir", &A::workdir, kSeqRequired).with(kNullable), opt("model", &A::model, kSeqRequired).with(kNullable),
      opt<dovek_formats::EnumCodec<dovek_config::model_options::ReasoningEffort, dovek_formats::EnumForm::Json>>(
          "reasoning_effort", &A::reasoning_effort, kSeqRequired)
          .with(kNullable));
}

// The three message tools read the same two fields; each names its own record in its errors.
template <class A>
constexpr auto target_and_message(const char* name) {
  using namespace dovek_formats;
  return record<A>(name, req("target", &A::target), req("message", &A::message));
}
constexpr auto describe(dovek_formats::tag_t<AgentMessageArgs>) {
  return target_and_message<AgentMessageArgs>("AgentMessageArgs");
}
constexpr auto describe(dovek_formats::tag_t<SendMessageArgs>) {
  return target_and_message<SendMessageArgs>("SendMessageArgs");
}
constexpr auto describe(dovek_formats::tag_t<FollowupTaskArgs>) {
  return target_and_message<FollowupTaskArgs>("FollowupTaskArgs");
}
constexpr auto describe(dovek_formats::tag_t<WaitAgentArgs>) {
  using namespace dovek_formats;
  using A = WaitAgentArgs;
  return record<A>("WaitAgentArgs", req("targets", &A::targets),
                   opt("timeout_ms", &A::timeout_ms).with({.nullable = true}));
}
constexpr auto describe(dovek_formats::tag_t<ListAgentsArgs>) {
  return dovek_formats::record<ListAgentsArgs>("ListAgentsArgs");
}
constexpr auto describe(dovek_formats::tag_t<InterruptAgentArgs>) {
  using namespace dovek_formats;
  return record<InterruptAgentArgs>("InterruptAgentArgs", req("target", &InterruptAgentArgs::target));
}

dovek_formats::json::Value message_parameters_schema() { return dovek_formats::json_schema<AgentMessageArgs>(); }

mirel_core::completion::request::ToolDefinition spawn_agent_definition() {
  return {"spawn_agent", "Start a local child agent for an independent task.",
          dovek_formats::json_schema<SpawnAgentArgs>()};
}

mirel_core::completion::request::ToolDefinition wait_agent_definition() {
  return {"wait_agent", "Wait for local agent state changes or messages addressed to this agent.",
          dovek_formats::json_schema<WaitAgentArgs>()};
}

mirel_core::completion::request::ToolDefinition list_agents_definition() {
  return {"list_agents", "List local agents available in this runtime. The parent is always /root.",
          dovek_formats::json_schema<ListAgentsArgs>()};
}

mirel_core::completion::request::ToolDefinition interrupt_agent_definition() {
  return {"interrupt_agent", "Interrupt a local child agent.", dovek_formats::json_schema<InterruptAgentArgs>()};
}

void agent_message_json(dovek_formats::Writer& w, const dovek_session_store::agent_message::AgentMessage& message) {
  message.serialize(w);
}

std::string agent_message_pretty(const dovek_session_store::agent_message::AgentMessage& message) {
  std::string out;
  dovek_formats::Writer w(out, /*pretty=*/true);
  agent_message_json(w, message);
  return out;
}

}  // namespace dovek_tools::agents::tools

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::SpawnAgentArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::AgentMessageArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::SendMessageArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::FollowupTaskArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::WaitAgentArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::ListAgentsArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::agents::tools::InterruptAgentArgs);
