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
namespace dovek_core::session {
class ChatSession;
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

// The block a session's instructions carry: with the built-ins when someone may ask for them.
// Blocking. Rendered apart from `add_skills_block` so that a caller discovers the catalog when it
// resolves the first message, off its loop, and adds the block once the context blocks are set.
std::optional<std::string> session_skills_block(const SkillPaths& paths, const dovek_config::Config& config,
                                                bool interactive);
// After the session's context blocks, a blank line between; none leaves them as they are. Setting
// the context blocks later replaces it.
void add_skills_block(dovek_core::session::ChatSession& session, std::optional<std::string> block);

}  // namespace dovek_runtime::skills
