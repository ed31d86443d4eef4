#include "dovek-tools/builtin/registry/tool_definitions.h"

#include <array>
#include <mutex>
#include <optional>

#include "dovek-tools/builtin/builtin_tools.h"

namespace dovek_tools::registry::tool_definitions {

namespace {

constexpr size_t kToolCount = static_cast<size_t>(native_factories::NativeTool::Megareview) + 1;

// A definition never changes while the program runs, and its schema is parsed from text: each
// is parsed once and copied from then on (every request of every turn lists the tools).
struct Parsed {
  std::once_flag once;
  std::optional<mirel_core::completion::request::ToolDefinition> definition;
};

}  // namespace

mirel_core::completion::request::ToolDefinition definition(native_factories::NativeTool tool) {
  static std::array<Parsed, kToolCount> parsed;
  auto& entry = parsed[static_cast<size_t>(tool)];
  // Every native tool is in one of the two tables; builtin_tools_test holds them together.
  std::call_once(entry.once, [&] { entry.definition = builtin_tools::definition(native_factories::tool_name(tool)); });
  return *entry.definition;
}

}  // namespace dovek_tools::registry::tool_definitions
