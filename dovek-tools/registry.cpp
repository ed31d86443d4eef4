#include "dovek-tools/registry.h"

#include <algorithm>

namespace dovek_tools::registry {

ToolRegistry::ToolRegistry(std::shared_ptr<const ToolContext> context) : context_(std::move(context)) {}

ToolRegistry::ToolRegistry(const ToolRegistry& tools, std::shared_ptr<const ToolContext> context)
    : context_(std::move(context)), factories_(tools.factories_), fence_(tools.fence_) {}

void ToolRegistry::insert(std::string name, std::shared_ptr<const ToolFactory> factory) {
  factories_.insert_or_assign(std::move(name), std::move(factory));
}

const ToolFactory* ToolRegistry::find(std::string_view name) const {
  auto it = factories_.find(std::string(name));
  return it == factories_.end() ? nullptr : it->second.get();
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(factories_.size());
  for (const auto& [name, f] : factories_) out.push_back(f->definition());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool ToolRegistry::is_read_only(std::string_view name) const {
  const ToolFactory* f = find(name);
  return f && f->is_read_only();
}

bool ToolRegistry::is_read_only_call(std::string_view name, const Value& args) const {
  const ToolFactory* f = find(name);
  return f && f->is_read_only_call(args);
}

bool ToolRegistry::allowed_in_mode_call(bool plan_mode, std::string_view name, const Value& args) const {
  const ToolFactory* f = find(name);
  return f && f->allowed_in_mode_call(plan_mode, args);
}

bool ToolRegistry::requires_exclusive_call(std::string_view name, const Value& args) const {
  const ToolFactory* f = find(name);
  return !f || f->requires_exclusive_call(args);
}

ToolSurface ToolRegistry::tool_surface(std::string_view name) const {
  const ToolFactory* f = find(name);
  return f ? f->tool_surface() : dovek_execution_contracts::dispatch::kOrdinarySurface;
}

}  // namespace dovek_tools::registry
