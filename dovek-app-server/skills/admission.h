#pragma once

// Whether a message that opens or steers a turn may go to the model: most slash commands are
// the client's own actions and are refused here; the rest is resolved into the skills and
// custom commands that travel with the message.

#include <array>
#include <expected>
#include <string_view>

#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/skills.h"

namespace dovek_config {
struct Config;
}

namespace dovek_app_server::skills {

// The client's own actions, matched exactly.
inline constexpr std::array<std::string_view, 40> kClientActions = {
    "visualize",  "changelog", "quit",       "q",       "exit",     "login",  "logout", "clear",
    "reset",      "model",     "fast",       "stop",    "ps",       "effort", "plan",   "goal",
    "loop",       "megaplan",  "megareview", "compact", "diff",     "agents", "status", "statusline",
    "resume",     "fork",      "btw",        "rename",  "r",        "remote", "voice",  "theme",
    "appearance", "browser",   "mcp",        "plugins", "remember", "forget", "memory", "skills"};

// The resolved message, or the refusal (code 3). Blocking: custom commands are read from disk.
[[nodiscard]] std::expected<dovek_runtime::skills::SkillResolution, dovek_protocol::v1::Error> admit_message(
    std::string_view text, bool steers, const dovek_runtime::skills::SkillPaths& paths,
    const dovek_config::Config& config);

}  // namespace dovek_app_server::skills
