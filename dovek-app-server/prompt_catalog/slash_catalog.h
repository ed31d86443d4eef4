#pragma once

// The slash vocabulary of sessions the program's own engine runs: the catalog clients offer in
// the composer (custom commands, discovered skills, the built-in skills, and the names the
// interface keeps for itself), read from files on the blocking pool, and the visual authoring
// workflow of a turn. The check of a message's leading slash is skills/admission.h's.

#include <expected>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "session-store/skills.h"
#include "skills/mentions.h"

namespace dovek_config {
struct Config;
}

namespace dovek_app_server::prompt_catalog {

dovek_protocol::v1::PromptCatalogResponse read(const dovek_runtime::skills::SkillPaths& paths,
                                               const dovek_config::Config& config);

}  // namespace dovek_app_server::prompt_catalog

namespace dovek_app_server::prompt_catalog::skills {

// Whether the visual authoring workflow is on for a turn whose skill contexts are `contexts`; the
// built-in visualize skill is added once when the client asks for it.
[[nodiscard]] std::expected<bool, dovek_protocol::v1::Error> visual_workflow(
    std::vector<dovek_session_store::skills::SkillContext>& contexts, bool requested);

}  // namespace dovek_app_server::prompt_catalog::skills
