/*
 * Replaces the project skill folders with the given folder's own.
 */
#include "dovek-cli/native_boundary.h"

#include "dovek-runtime/skills.h"

namespace velmora::cli {

void use_project_skill_dir(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& folder) {
  // Cleared first, so a folder that fails to resolve leaves none.
  paths.project_dirs.clear();
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) return;
  paths.project_dirs.push_back(resolved / ".agents" / "skills");
}

}  // namespace velmora::cli
