#pragma once

// The picker choices that only save a preference: the palette and the syntax theme, saved to
// config.toml, whose lines are committed as one notice block.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "config/paths.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_chat::app::dialogs {
struct DialogAction;
}

namespace dovek_chat::app::local_commands::picker_dispatch {

// The error is the save's or the terminal's.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> dispatch_picker_outcome(
    dialogs::DialogAction action, hosting::TranscriptWriter& out, Terminal& terminal, dovek_config::paths::Paths paths,
    dovek_async::Executor blocking);

}  // namespace dovek_chat::app::local_commands::picker_dispatch
