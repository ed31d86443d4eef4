/*
 * Looks up a tool's factory by name and passes questions about the tool or one call on to it. The
 * sorted definition list is built on first use from the same factories and kept in a block that a
 * registry made over another context shares. Insert swaps in a new block, so a registry does not
 * read a list built before its own insert. A name with no factory gets the cautious answers: not
 * read-only, not allowed and exclusive.
 */
#include "dovek-tools/registry.h"

#include <algorithm>
#include <mutex>

namespace dovek_tools::registry {

struct ToolRegistry::Definitions {
  std::once_flag once;
  std::shared_ptr<const std::vector<ToolDefinition>> list;
};

ToolRegistry::ToolRegistry(std::shared_ptr<const ToolContext> context)
    : context_(std::move(context)), definitions_(std::make_shared<Definitions>()) {}

ToolRegistry::ToolRegistry(const ToolRegistry& tools, std::shared_ptr<const ToolContext> context)
    : context_(std::move(context)),
      factories_(tools.factories_),
      fence_(tools.fence_),
      definitions_(tools.definitions_) {}

void ToolRegistry::insert(std::string name, std::shared_ptr<const ToolFactory> factory) {
  factories_.insert_or_assign(std::move(name), std::move(factory));
  // Copies made before this keep the definitions of the factories they hold.
  definitions_ = std::make_shared<Definitions>();
}

const ToolFactory* ToolRegistry::find(std::string_view name) const {
  auto it = factories_.find(std::string(name));
  return it == factories_.end() ? nullptr : it->second.get();
}

std::vector<ToolDefinition> ToolRegistry::definitions() const { return *shared_definitions(); }

std::shared_ptr<const std::vector<ToolDefinition>> ToolRegistry::shared_definitions() const {
  Definitions& d = *definitions_;
  // Concurrent first callers wait here for one build. If a definition throws, the flag stays unset
  // and the next caller builds again.
  std::call_once(d.once, [&] {
    std::vector<ToolDefinition> out;
    out.reserve(factories_.size());
    for (const auto& [name, f] : factories_) out.push_back(f->definition());
    // Map iteration order is unspecified, so the list is sorted to give the same order for the
    // same names.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    d.list = std::make_shared<const std::vector<ToolDefinition>>(std::move(out));
  });
  return d.list;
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
