#include "dovek-tools/registry/tool_definitions.h"

#include "dovek-tools/builtin_tools.h"

namespace dovek_tools::registry::tool_definitions {

mirel_core::completion::request::ToolDefinition definition(native_factories::NativeTool tool) {
  // Every native tool is in one of the two tables; builtin_tools_test holds them together.
  return *builtin_tools::definition(native_factories::tool_name(tool));
}

}  // namespace dovek_tools::registry::tool_definitions
