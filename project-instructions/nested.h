#pragma once

// Instruction files deeper in the tree than the working directory, found while the agent works:
// after a filesystem tool call the engine passes the paths it reached, and the tracker names the
// instruction files of those scopes that the model has not been told about yet, each once until
// the tracker is reset.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project-instructions/context.h"

namespace dovek_project_instructions::nested {

class NestedProjectInstructions {
 public:
  // `initial`: the files already in the system prompt, never reported.
  NestedProjectInstructions(WorkspaceContext workspace, const std::vector<std::filesystem::path>& initial,
                            bool enabled);

  // The reminder naming the newly found files of the scopes of `paths`; none when there is
  // nothing new (or discovery is switched off).
  std::optional<std::string> observe_paths(const std::vector<std::filesystem::path>& paths);
  // Replaces the project roots and forgets what was reported, unless the list is unchanged.
  void set_project_roots(std::vector<std::filesystem::path> roots);
  // Every nested file may be reported once more (after the history was compacted).
  void reset();

  const WorkspaceContext& workspace() const { return workspace_; }
  const std::vector<std::filesystem::path>& project_roots() const { return project_roots_; }
  bool enabled() const { return enabled_; }

 private:
  std::optional<std::filesystem::path> scope_root(const std::filesystem::path& dir) const;

  WorkspaceContext workspace_;
  std::vector<std::filesystem::path> project_roots_;
  std::set<std::filesystem::path> initial_;
  std::set<std::filesystem::path> seen_;
  bool enabled_ = false;
};

// Fewer components first, then component by component in byte order.
void sort_discovered_paths(std::vector<std::filesystem::path>& paths);

}  // namespace dovek_project_instructions::nested
