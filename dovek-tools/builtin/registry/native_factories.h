#pragma once

// The factories of the built-in tools: one per tool name, registered by
// ToolRegistry::with_default_tools.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "dovek-tools/path_policy.h"
#include "dovek-tools/registry.h"

namespace dovek_tools::registry::native_factories {

enum class NativeTool : uint8_t {
  ListAvailablePluginsToInstall,
  RequestPluginInstall,
  RequestServiceConnection,
  ImageGen,
  Canvas,
  Shell,
  ShellWait,
  WriteStdin,
  ShellStop,
  ReadFile,
  ViewImage,
  ListDir,
  Find,
  ApplyPatch,
  Grep,
  WebRun,
  ReadSkill,
  MemorySearch,
  MemoryGet,
  MemoryAdd,
  MemoryDelete,
  SendMessage,
  WaitAgent,
  ListAgents,
  SpawnAgent,
  FollowupTask,
  InterruptAgent,
  ListRootAgents,
  MessageRootAgent,
  UpdatePlan,
  ProposePlan,
  RequestUserInput,
  AutomationUpdate,
  CloudTask,
  Megaplan,
  Megareview,
};

std::string_view tool_name(NativeTool t);

// The factory of one built-in tool. Tools that resolve paths get `policy`; the read-only file
// tools also get the credential fence of the state root.
std::shared_ptr<const ToolFactory> make_factory(NativeTool t, std::optional<path_policy::PathPolicy> policy,
                                                std::shared_ptr<const path_policy::CredentialFence> fence);

// apply_patch's committed changes in a result or error text: the status lines ("A", "D", "M",
// "R" as the first word) before the first "error:" or "parse error:" line.
std::vector<std::string> apply_patch_committed_changes(std::string_view text);
// What the model sees of an apply_patch result: the changes, any error report, and a note.
std::optional<std::string> apply_patch_model_content(std::string_view text);

}  // namespace dovek_tools::registry::native_factories
