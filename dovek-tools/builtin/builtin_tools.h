#pragma once

// The name, fixed description and schema function of every built-in tool whose definition this
// component owns. The typed tools and the registry's factories both build their definition
// records from these entries, so the two routes always agree.

#include <optional>
#include <span>
#include <string_view>

#include "formats/json_value.h"
#include "mirel-core/completion/request.h"

namespace dovek_tools::builtin_tools {

struct BuiltinTool {
  std::string_view name;
  std::string_view description;
  dovek_formats::json::Value (*parameters_schema)();  // a fresh value on every call
};

// Sorted by name in ascending byte order.
std::span<const BuiltinTool> builtin_tools();
// The entry of `name`, or nullptr.
const BuiltinTool* find(std::string_view name);

// The tools whose whole definition (name, description and schema) their own module gives.
struct ServiceTool {
  std::string_view name;
  mirel_core::completion::request::ToolDefinition (*definition)();  // a fresh record on every call
};

// Sorted by name in ascending byte order.
std::span<const ServiceTool> service_tools();
// The entry of `name`, or nullptr.
const ServiceTool* find_service(std::string_view name);

// The definition of any built-in tool of either table, or nullopt for a name of neither.
std::optional<mirel_core::completion::request::ToolDefinition> definition(std::string_view name);

// The definitions as the model sees them, in name order: a JSON array of
// {"name", "description", "parameters"} objects, indented.
std::string definitions_json();
// The same for the service tools.
std::string service_definitions_json();

}  // namespace dovek_tools::builtin_tools
