#pragma once

// Commands a user runs in a session: the line to show while one runs, and its record once the
// launch has answered.

#include <optional>
#include <string>
#include <string_view>

#include "dovek-tools/workspace/shell_process/manager.h"
#include "session-store/format/activity.h"

namespace dovek_tools::user_shell {

using UserShellRecord = dovek_session_store::format::UserShellExecution;

// The last non-blank line, trimmed, cut after 120 characters with "…".
std::optional<std::string> latest_line(std::string_view text);

UserShellRecord execution(std::string command, const shell_process::RunResult& answer);

}  // namespace dovek_tools::user_shell
