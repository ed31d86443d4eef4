#pragma once

// The bodies of list_root_agents and message_root_agent over the session's messenger.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tools/service/root_messaging/messenger.h"
#include "mirel-core/tool.h"

namespace dovek_tools::root_messaging {

inline constexpr size_t kMaxMessageBytes = 32768;
inline constexpr size_t kMinTargetPrefix = 8;

// The one session id `target` names among `agents`: an exact id (after trimming and folding ASCII
// capitals), else the only id it is a prefix of, at least 8 bytes long.
[[nodiscard]] std::expected<std::string, std::string> resolve_target(const std::vector<RootAgentSummary>& agents,
                                                                     std::string_view target);

std::shared_ptr<const mirel_core::tool::ToolDyn> list_root_agents_tool(
    std::shared_ptr<const RootAgentMessenger> messenger, mirel_core::completion::request::ToolDefinition definition);
// `call_id` is the identifier of the model's call this tool is made for.
std::shared_ptr<const mirel_core::tool::ToolDyn> message_root_agent_tool(
    std::shared_ptr<const RootAgentMessenger> messenger, std::string call_id,
    mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::root_messaging
