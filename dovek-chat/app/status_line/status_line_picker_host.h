#pragma once

// The status-line picker's choice saved: written to config.toml, in force at once, and reported in
// one line.

#include <string_view>

#include "async/fwd.h"
#include "config/paths.h"
#include "config/status_line.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/status_line/session_status.h"

namespace dovek_chat::app::status_line::status_line_picker_host {

inline constexpr std::string_view kSaved = "Status line saved";

// "Status line saved", or "Status line unchanged: " and why. The error is a failure of the
// terminal.
[[nodiscard]] dovek_async::Async<IoResult> save(SessionStatus& status, hosting::TranscriptWriter& out,
                                                Terminal& terminal, dovek_config::paths::Paths paths,
                                                dovek_async::Executor blocking,
                                                dovek_config::status_line::Fields fields);

}  // namespace dovek_chat::app::status_line::status_line_picker_host
