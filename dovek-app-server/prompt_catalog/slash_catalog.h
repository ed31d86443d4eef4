#pragma once

// The slash vocabulary of sessions the program's own engine runs: the catalog clients offer in
// the composer (custom commands, discovered skills, the built-in skills, and the names the
// interface keeps for itself), read from files on the blocking pool. The check of a message's
// leading slash and the visual authoring workflow of a turn are skills/admission.h's.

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
