#pragma once

// The name, fixed description and schema function of every built-in tool whose definition this
// component owns. The typed tools and the registry's factories both build their definition
// records from these entries, so the two routes always agree.

#include <span>
#include <string_view>

#include "formats/json_value.h"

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

// The definitions as the model sees them, in name order: a JSON array of
// {"name", "description", "parameters"} objects, indented.
std::string definitions_json();

}  // namespace dovek_tools::builtin_tools
