#pragma once

// What the model sees of the two tools that reach other root sessions on this machine.

#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::root_messaging {

struct ListRootAgentsArgs {
  friend bool operator==(const ListRootAgentsArgs&, const ListRootAgentsArgs&) = default;
};

struct MessageRootAgentArgs {
  std::string target;
  std::string message;
  bool expect_reply = true;
  friend bool operator==(const MessageRootAgentArgs&, const MessageRootAgentArgs&) = default;
};

// Copies the name and description and keeps the schema value.
mirel_core::completion::request::ToolDefinition tool_definition(std::string_view name, std::string_view description,
                                                                dovek_formats::json::Value parameters);

mirel_core::completion::request::ToolDefinition list_root_agents_definition();
mirel_core::completion::request::ToolDefinition message_root_agent_definition();

}  // namespace dovek_tools::root_messaging

DOVEK_DECLARE_CODEC(dovek_tools::root_messaging::ListRootAgentsArgs);
DOVEK_DECLARE_CODEC(dovek_tools::root_messaging::MessageRootAgentArgs);
