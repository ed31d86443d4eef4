// The registry with the built-in tools, beside their factories: only they see every tool.
#include "dovek-tools/builtin/registry/native_factories.h"
#include "dovek-tools/registry.h"
#include "dovek-tools/service/agents.h"

namespace dovek_tools::registry {

using native_factories::NativeTool;

std::expected<ToolRegistry, path_policy::PathError> ToolRegistry::with_default_tools(
    std::shared_ptr<const ToolContext> context) {
  auto policy = path_policy::PathPolicy::create(context->workspace_root, context->home);
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::shared_ptr<const path_policy::CredentialFence> fence;
  if (context->state_root)
    fence = std::make_shared<const path_policy::CredentialFence>(
        path_policy::CredentialFence::for_state_root(*context->state_root));

  ToolRegistry r(std::move(context));
  r.fence_ = fence;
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
  // Every session's context carries a canvas manager and a search backend (one that answers
  // that a login is needed, without an account); a context without them offers neither tool.
  for (NativeTool t : {NativeTool::ListAvailablePluginsToInstall, NativeTool::RequestPluginInstall,
                       NativeTool::RequestServiceConnection, NativeTool::ImageGen, NativeTool::Canvas,
                       NativeTool::Shell, NativeTool::ShellWait, NativeTool::WriteStdin, NativeTool::ShellStop,
                       NativeTool::ReadFile, NativeTool::ViewImage, NativeTool::ListDir, NativeTool::Find,
                       NativeTool::ApplyPatch, NativeTool::Grep, NativeTool::WebRun, NativeTool::ReadSkill}) {
    if (t == NativeTool::Canvas && !ctx.canvas_manager) continue;
    if (t == NativeTool::WebRun && !ctx.search_backend) continue;
    add(t);
  }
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

}  // namespace dovek_tools::registry
