#pragma once

// What skill and command texts travel with one user message, and the skills block of a
// session's instructions.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/mentions.h"

namespace dovek_config {
struct Config;
}
namespace dovek_skills {
struct SkillsCatalog;
}

namespace dovek_runtime::skills {

using dovek_skills::SkillResolution;

struct SkillPaths {
  std::filesystem::path root;  // the state root: `skills` and `commands` live below it
  std::vector<std::filesystem::path> project_dirs;
};

dovek_skills::SkillsCatalog discover_skills_catalog(const SkillPaths& paths, const dovek_config::Config& config);

// A built-in skill at the very start, else a custom command the message begins with, else the
// skills mentioned anywhere.
SkillResolution resolve_message(const SkillPaths& paths, const dovek_config::Config& config, std::string_view text);

// None when the message does not invoke a custom command.
std::optional<SkillResolution> resolve_user_command(const SkillPaths& paths, std::string_view text);

// Skill mentions only: no built-in skills, no custom commands.
SkillResolution resolve_skill_mentions(const SkillPaths& paths, const dovek_config::Config& config,
                                       std::string_view text);

// The block without the built-in skills; none for an empty catalog.
std::optional<std::string> discover_skills_block(const SkillPaths& paths, const dovek_config::Config& config);
// The block with the built-in skills, so always one.
std::optional<std::string> discover_interactive_skills_block(const SkillPaths& paths,
                                                             const dovek_config::Config& config);

}  // namespace dovek_runtime::skills
