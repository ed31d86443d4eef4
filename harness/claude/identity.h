#pragma once

// Claude Code's own history of a session: the transcript file under its configuration folder,
// checked to be the same session recorded in the same working folder, and the entry before a
// prompt, where a fork of the session ends. Reads only; never writes Claude Code's files.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "env/environment.h"
#include "harness/error.h"

namespace dovek_harness::claude::identity {

// CLAUDE_CONFIG_DIR, else $HOME/.claude, else $USERPROFILE/.claude.
std::optional<std::filesystem::path> config_dir(const dovek_env::Environment& env);

// The session's transcript, whose first conversation entry must name the session and `cwd`.
// Blocking.
[[nodiscard]] std::expected<std::filesystem::path, Error> transcript(const dovek_env::Environment& env,
                                                                     std::string_view session_id,
                                                                     const std::filesystem::path& cwd);
// The uuid of the entry before the prompt; none when the prompt opened the session. Blocking.
[[nodiscard]] std::expected<std::optional<std::string>, Error> prompt_parent(const dovek_env::Environment& env,
                                                                             std::string_view session_id,
                                                                             const std::filesystem::path& cwd,
                                                                             std::string_view prompt);

}  // namespace dovek_harness::claude::identity
