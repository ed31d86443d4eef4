#pragma once

// What the model sees of the plugin catalog search and of the install request: one definition
// function serves both tools.

#include "mirel-core/completion/request.h"

namespace dovek_tools::plugin_management {

// false: list_available_plugins_to_install; true: request_plugin_install.
mirel_core::completion::request::ToolDefinition definition(bool install);

}  // namespace dovek_tools::plugin_management
