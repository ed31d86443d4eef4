#pragma once

// The slash commands that open the interface's pickers and dialogs; every other one goes to the
// hosting program, whose lines are committed as one notice block. None of them sends a turn.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/dispatch/host_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-tui/slash/slash.h"

namespace dovek_chat::app::dispatch::slash_dispatch {

// True when the command ends the chat; the error is one the idle step ends with.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> dispatch_slash(
    dovek_tui::slash::SlashCommand command, dialogs::Overlays& overlays, composer::InputArea& input,
    const status_line::SessionStatus& status, hosting::TranscriptWriter& out, Terminal& terminal,
    turn::turn_host::SessionContext& ctx);

// False in plan mode (or when the mode cannot be asked), with the line that says why.
[[nodiscard]] dovek_async::Async<std::expected<bool, std::string>> memory_mutations_allowed(
    hosting::TranscriptWriter& out, Terminal& terminal, turn::turn_host::SessionContext& ctx);

}  // namespace dovek_chat::app::dispatch::slash_dispatch
