#pragma once

// `velmora skills list|show`: the skills a session in this folder would see, and one skill's
// instructions.

#include <expected>

#include "dovek-cli/base/cli.h"
#include "dovek-cli/base/error.h"
#include "dovek-runtime/skills.h"

namespace dovek_config {
struct Config;
}

namespace velmora::cmd::skills {

inline constexpr std::string_view kNoSkills =
    "(no skills found — add a `~/.velmora/skills/<name>/SKILL.md` with a `description:` frontmatter field)\n";

// `paths` carries only the project skill folders the workspace's trust allows. Results go to
// standard output.
[[nodiscard]] std::expected<void, CliError> run(const dovek_runtime::skills::SkillPaths& paths,
                                                const dovek_config::Config& config, const SkillsCommand& command);

}  // namespace velmora::cmd::skills
