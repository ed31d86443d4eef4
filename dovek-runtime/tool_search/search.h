#pragma once

// The two tools the model has in place of the deferred ones: "tool_search" answers a capability
// query with the exact names and schemas of the best matching deferred tools, "tool_call" runs
// one of them by its exact name.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-runtime/tool_search/catalog.h"

namespace dovek_execution_contracts::outcome {
struct ToolOutcome;
}

namespace dovek_runtime::tool_search {

inline constexpr size_t kMaxQueryBytes = 1024;
// The bounds and default of tool_search's `limit`, as its schema shows them and its call applies them.
inline constexpr uint64_t kMinLimit = 1;
inline constexpr uint64_t kMaxLimit = 10;
inline constexpr uint64_t kDefaultLimit = 1;
inline constexpr size_t kResultBound = 8192;

struct ToolDefinitionText {
  std::string name;
  std::string description;
  json::Value parameters;
};

ToolDefinitionText tool_search_definition(const ToolCatalog& catalog);
ToolDefinitionText tool_call_definition();

dovek_execution_contracts::outcome::ToolOutcome run_query(const ToolCatalog& catalog, const json::Value& arguments);

struct ToolCallRequest {
  std::string_view name;
  const json::Value* arguments = nullptr;
};

// None when `tool_name` is not "tool_call"; else the inner call or the text of what is wrong.
[[nodiscard]] std::optional<std::expected<ToolCallRequest, std::string>> parse_tool_call_request(
    std::string_view tool_name, const json::Value& arguments);

}  // namespace dovek_runtime::tool_search
