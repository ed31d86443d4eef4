#pragma once

// Where the factories take the parts of a definition that the tools' own modules own: the JSON
// schema of each tool's arguments, and the whole definition of the service tools that describe
// themselves (plugins, service connection, image_gen, canvas, web_run, the agent and
// root-messaging tools).

#include <string_view>

#include "dovek-tools/registry/native_factories.h"
#include "formats/json_value.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::registry::tool_definitions {

dovek_formats::json::Value parameters_schema(native_factories::NativeTool tool);
mirel_core::completion::request::ToolDefinition external_definition(std::string_view name);

}  // namespace dovek_tools::registry::tool_definitions
