#include "dovek-tools/registry/tool_definitions.h"

namespace dovek_tools::registry::tool_definitions {

// The argument schemas and the service tools' own definitions belong to the tool modules, which
// are not part of this build yet: until they are, a tool is offered with an object schema without
// properties, and a service tool under its name alone.
dovek_formats::json::Value parameters_schema(native_factories::NativeTool) {
  return dovek_formats::json::Object{{"properties", dovek_formats::json::Object{}}, {"type", "object"}};
}

mirel_core::completion::request::ToolDefinition external_definition(std::string_view name) {
  return {std::string(name), std::string(), parameters_schema(native_factories::NativeTool::WebRun)};
}

}  // namespace dovek_tools::registry::tool_definitions
