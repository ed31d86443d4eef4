#pragma once

// `velmora skills list|show`: the skills a session in this folder would see, and one skill's
// instructions.

#include <expected>

#include "dovek-runtime/skills.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace dovek_config {
struct Config;
}

namespace velmora::cmd::skills {

inline constexpr std::string_view kNoSkills =
    "(no skills found — add a `~/.velmora/skills/<name>/SKILL.md` with a `description:` frontmatter field)\n";

// `paths` carries only the project skill folders the workspace's trust allows. Results go to
// standard output.
[[nodiscard]] std::expected<void, velmora_program::CliError> run(const dovek_runtime::skills::SkillPaths& paths,
                                                                 const dovek_config::Config& config,
                                                                 const velmora_program::SkillsCommand& command);

}  // namespace velmora::cmd::skills
