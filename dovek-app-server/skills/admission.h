#pragma once

// Whether a message that opens or steers a turn may go to the model: most slash commands are
// the client's own actions and are refused here; the rest is resolved into the skills and
// custom commands that travel with the message.

#include <expected>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"
#include "session-store/skills.h"

namespace dovek_config {
struct Config;
}

namespace dovek_app_server::skills {

// The resolved message, or the refusal (code 3): a reserved name of the interface is the client's
// own action. Blocking: custom commands are read from disk.
[[nodiscard]] std::expected<dovek_runtime::skills::SkillResolution, dovek_protocol::v1::Error> resolve_input(
    std::string_view text, bool steers, const dovek_runtime::skills::SkillPaths& paths,
    const dovek_config::Config& config);

// Whether the visual authoring workflow is on for a turn whose skill contexts are `contexts`: the
// built-in visualize skill is added once when the client asks for it (code 6 when it is missing).
[[nodiscard]] std::expected<bool, dovek_protocol::v1::Error> visual_workflow(
    std::vector<dovek_session_store::skills::SkillContext>& contexts, bool requested);

}  // namespace dovek_app_server::skills
