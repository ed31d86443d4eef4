#pragma once

// The text the model reads for a shell command that the user ran in the session.

#include <cstddef>
#include <string>
#include <string_view>

#include "session-store/format/activity.h"

namespace dovek_core::user_shell {

inline constexpr size_t kCommandLimit = 8192;
inline constexpr size_t kOutputLimit = 24576;
inline constexpr std::string_view kTruncationMarker = "\n... truncated ...\n";

// The text unchanged when it fits in `limit` bytes; else its head and tail around the marker,
// cut on character boundaries, at most `limit` bytes in all (for limits of 19 or more).
std::string truncate_middle(std::string_view text, size_t limit);

std::string_view status_word(dovek_session_store::format::UserShellStatus status);

// <user_shell_command> block with the command, status, exit code and output.
std::string context_text(const dovek_session_store::format::UserShellExecution& run);

}  // namespace dovek_core::user_shell
