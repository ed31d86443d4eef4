#pragma once

// The bodies of list_available_plugins_to_install, request_plugin_install and
// request_service_connection: each hands its arguments to the session's plugin management and
// returns its answer as JSON text. Without one, each answers a fixed sentence instead.

#include <memory>
#include <string_view>

#include "dovek-tools/plugin_management.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/tool.h"

namespace dovek_tools::plugin_management {

inline constexpr std::string_view kDiscoveryNeedsSignIn = "Plugin discovery requires Velmora authentication";
inline constexpr std::string_view kInstallNeedsChat =
    "Use interactive chat to request installation; do not use shell as a fallback.";
inline constexpr std::string_view kConnectionNeedsChat =
    "Use interactive root chat to connect an account. Do not use shell or ask for credentials.";

enum class PluginTool : uint8_t { ListAvailable, RequestInstall, RequestConnection };

// A JSON string answer is its bare text; any other value compact, with its keys in order.
std::string answer_text(const dovek_formats::json::Value& value);

std::shared_ptr<const mirel_core::tool::ToolDyn> plugin_tool(
    PluginTool tool, std::shared_ptr<const PluginManagement> service,
    dovek_execution_contracts::cancel::CancelToken cancel, mirel_core::completion::request::ToolDefinition definition);

}  // namespace dovek_tools::plugin_management
