/*
 * Builds the definitions of the two root-messaging tools by joining a name and a description to a
 * schema made from the argument record. The codecs at the end belong to the same records, so a
 * field added to a description reaches both schema and decoding.
 */
#include "dovek-tools/service/root_messaging/definitions.h"

#include "formats/json_schema.h"
#include "formats/record.h"

namespace dovek_tools::root_messaging {

constexpr auto describe(dovek_formats::tag_t<ListRootAgentsArgs>) {
  // No fields, and unknown ones are not denied, so a stray key such as {"ignored":1} does not fail
  // the call.
  return dovek_formats::record<ListRootAgentsArgs>("ListRootAgentsArgs");
}
constexpr auto describe(dovek_formats::tag_t<MessageRootAgentArgs>) {
  using namespace dovek_formats;
  using A = MessageRootAgentArgs;
  // A missing expect_reply and an explicit null both leave the member's default, true; only an
  // explicit false turns the reply off.
  return record<A>("MessageRootAgentArgs", req("target", &A::target), req("message", &A::message),
                   def("expect_reply", &A::expect_reply, kNullAsMissing));
}

mirel_core::completion::request::ToolDefinition tool_definition(std::string_view name, std::string_view description,
                                                                dovek_formats::json::Value parameters) {
  return {std::string(name), std::string(description), std::move(parameters)};
}

mirel_core::completion::request::ToolDefinition list_root_agents_definition() {
  return tool_definition("list_root_agents", "List active independent root sessions available for local messaging.",
                         dovek_formats::json_schema<ListRootAgentsArgs>());
}

mirel_core::completion::request::ToolDefinition message_root_agent_definition() {
  return tool_definition("message_root_agent",
                         "Durably enqueue an asynchronous message to another active local root session.",
                         dovek_formats::json_schema<MessageRootAgentArgs>());
}

}  // namespace dovek_tools::root_messaging

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::root_messaging::ListRootAgentsArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::root_messaging::MessageRootAgentArgs);
