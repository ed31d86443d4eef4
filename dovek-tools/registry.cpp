#include "dovek-tools/registry.h"

#include <algorithm>

#include "dovek-tools/agents.h"
#include "dovek-tools/registry/native_factories.h"

namespace dovek_tools::registry {

using native_factories::NativeTool;

ToolRegistry::ToolRegistry(std::shared_ptr<const ToolContext> context) : context_(std::move(context)) {}

std::expected<ToolRegistry, path_policy::PathError> ToolRegistry::with_default_tools(
    std::shared_ptr<const ToolContext> context) {
  auto policy = path_policy::PathPolicy::create(context->workspace_root, context->home);
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::shared_ptr<const path_policy::CredentialFence> fence;
  if (context->state_root)
    fence = std::make_shared<const path_policy::CredentialFence>(
        path_policy::CredentialFence::for_state_root(*context->state_root));

  ToolRegistry r(std::move(context));
  r.factories_.reserve(2);
  const ToolContext& ctx = *r.context_;
  auto add = [&](NativeTool t) {
    std::optional<path_policy::PathPolicy> p;
    std::shared_ptr<const path_policy::CredentialFence> f;
    switch (t) {
      case NativeTool::ReadFile:
      case NativeTool::ViewImage:
      case NativeTool::ListDir:
      case NativeTool::Find:
      case NativeTool::Grep:
        f = fence;
        [[fallthrough]];
      case NativeTool::ImageGen:
      case NativeTool::Canvas:
      case NativeTool::Shell:
      case NativeTool::ApplyPatch:
        p = *policy;
        break;
      default:
        break;
    }
    auto factory = native_factories::make_factory(t, std::move(p), std::move(f));
    // Plugins and the shell tools are keyed by their definition's name.
    r.insert(std::string(native_factories::tool_name(t)), std::move(factory));
  };
  for (NativeTool t : {NativeTool::ListAvailablePluginsToInstall, NativeTool::RequestPluginInstall,
                       NativeTool::RequestServiceConnection, NativeTool::ImageGen, NativeTool::Canvas,
                       NativeTool::Shell, NativeTool::ShellWait, NativeTool::WriteStdin, NativeTool::ShellStop,
                       NativeTool::ReadFile, NativeTool::ViewImage, NativeTool::ListDir, NativeTool::Find,
                       NativeTool::ApplyPatch, NativeTool::Grep, NativeTool::WebRun, NativeTool::ReadSkill})
    add(t);
  if (ctx.memory)
    for (NativeTool t :
         {NativeTool::MemorySearch, NativeTool::MemoryGet, NativeTool::MemoryAdd, NativeTool::MemoryDelete})
      add(t);
  if (ctx.agents) {
    for (NativeTool t : {NativeTool::SendMessage, NativeTool::WaitAgent, NativeTool::ListAgents}) add(t);
    if (!ctx.agents->is_scoped())
      for (NativeTool t : {NativeTool::SpawnAgent, NativeTool::FollowupTask, NativeTool::InterruptAgent}) add(t);
  }
  if (ctx.root_messenger)
    for (NativeTool t : {NativeTool::ListRootAgents, NativeTool::MessageRootAgent}) add(t);
  for (NativeTool t : {NativeTool::UpdatePlan, NativeTool::ProposePlan, NativeTool::RequestUserInput}) add(t);
  if (ctx.automation_enabled) add(NativeTool::AutomationUpdate);
  for (NativeTool t : {NativeTool::CloudTask, NativeTool::Megaplan, NativeTool::Megareview}) add(t);
  return r;
}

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
