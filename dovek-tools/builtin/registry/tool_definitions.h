#pragma once

// The definition a factory gives for its tool: the name, description and argument schema that
// the tool's own module owns, so that the factory and the tool always describe it alike.

#include "dovek-tools/builtin/registry/native_factories.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::registry::tool_definitions {

mirel_core::completion::request::ToolDefinition definition(native_factories::NativeTool tool);

}  // namespace dovek_tools::registry::tool_definitions
