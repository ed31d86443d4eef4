#include "dovek-tools/service/root_messaging/definitions.h"

#include "dovek-tools/schema.h"

namespace dovek_tools::root_messaging {

mirel_core::completion::request::ToolDefinition tool_definition(std::string_view name, std::string_view description,
                                                                dovek_formats::json::Value parameters) {
  return {std::string(name), std::string(description), std::move(parameters)};
}

mirel_core::completion::request::ToolDefinition list_root_agents_definition() {
  return tool_definition(
      "list_root_agents", "List active independent root sessions available for local messaging.",
      schema::parse(R"json({"additionalProperties": false, "properties": {}, "type": "object"})json"));
}

mirel_core::completion::request::ToolDefinition message_root_agent_definition() {
  return tool_definition("message_root_agent",
                         "Durably enqueue an asynchronous message to another active local root session.",
                         schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "expect_reply": {"default": true, "type": "boolean"},
    "message": {"type": "string"},
    "target": {"type": "string"}
  },
  "required": ["target", "message"],
  "type": "object"
})json"));
}

}  // namespace dovek_tools::root_messaging
