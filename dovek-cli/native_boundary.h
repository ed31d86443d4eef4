#pragma once

// What the native boundary's prompt-catalog answer reads for one project folder.

#include <filesystem>

namespace dovek_runtime::skills {
struct SkillPaths;
}

namespace velmora::cli {

// The project skill folders become exactly the folder's own ".agents/skills": no parent folder
// contributes, also not the repository root. None when the folder cannot be resolved.
void use_project_skill_dir(dovek_runtime::skills::SkillPaths& paths, const std::filesystem::path& folder);

}  // namespace velmora::cli
