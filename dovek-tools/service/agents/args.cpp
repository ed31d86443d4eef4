#include "dovek-tools/service/agents/args.h"

#include "dovek-tools/codec_support.h"
#include "dovek-tools/schema.h"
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

dovek_formats::json::Value message_parameters_schema() {
  return schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "message": {
      "type": "string"
    },
    "target": {
      "type": "string"
    }
  },
  "required": [
    "target",
    "message"
  ],
  "type": "object"
})json");
}

namespace {

mirel_core::completion::request::ToolDefinition tool_definition(std::string_view name, std::string_view description,
                                                                std::string_view schema_text) {
  return {std::string(name), std::string(description), schema::parse(schema_text)};
}

}  // namespace

mirel_core::completion::request::ToolDefinition spawn_agent_definition() {
  return {"spawn_agent", "Start a local child agent for an independent task.",
          dovek_formats::json_schema<SpawnAgentArgs>()};
}

mirel_core::completion::request::ToolDefinition wait_agent_definition() {
  return tool_definition("wait_agent", "Wait for local agent state changes or messages addressed to this agent.",
                         R"json({
  "additionalProperties": false,
  "properties": {
    "targets": {"items": {"type": "string"}, "type": "array"},
    "timeout_ms": {"type": ["integer", "null"]}
  },
  "required": ["targets"],
  "type": "object"
})json");
}

mirel_core::completion::request::ToolDefinition list_agents_definition() {
  return tool_definition("list_agents", "List local agents available in this runtime. The parent is always /root.",
                         R"json({"additionalProperties": false, "properties": {}, "type": "object"})json");
}

mirel_core::completion::request::ToolDefinition interrupt_agent_definition() {
  return tool_definition("interrupt_agent", "Interrupt a local child agent.", R"json({
  "additionalProperties": false,
  "properties": {"target": {"type": "string"}},
  "required": ["target"],
  "type": "object"
})json");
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
