/*
 * Supplies the defaults for a tool source that overrides only the pure virtual operations: calls
 * count as native, pass through unchanged, take the surface of their name and are not refused up
 * front.
 */
#include "execution-contracts/dispatch.h"

#include "async/awaitable.h"

namespace dovek_execution_contracts::dispatch {

std::string_view dispatch_kind_name(DispatchKind k) {
  switch (k) {
    case DispatchKind::Native:
      return "native";
    case DispatchKind::Mcp:
      return "mcp";
    case DispatchKind::Unresolved:
      return "unresolved";
  }
  // Reached only by a value outside the enumerators, which is then named like Native.
  return "native";
}

dovek_async::Async<void> ToolDispatch::prepare_turn(TurnPreparation) const { co_return; }

std::shared_ptr<const std::vector<ToolDefinition>> ToolDispatch::shared_definitions() const {
  // Builds a new vector on each call; a source with prebuilt definitions overrides this to avoid
  // the copying.
  return std::make_shared<const std::vector<ToolDefinition>>(definitions());
}

DispatchKind ToolDispatch::dispatch_kind(std::string_view, const Value&) const { return DispatchKind::Native; }

ToolSurface ToolDispatch::tool_surface_call(std::string_view name, const Value&) const { return tool_surface(name); }

EffectiveCall ToolDispatch::effective_call(std::string_view name, const Value& args) const {
  return EffectiveCall{std::string(name), args};
}

std::optional<std::string> ToolDispatch::approval_denial_message(std::string_view, const Value&) const {
  return std::nullopt;
}

}  // namespace dovek_execution_contracts::dispatch
