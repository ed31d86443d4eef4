#pragma once

// `/model` and `/effort` without an argument: the pickers over the program's model catalogue,
// starting on the session's current model and effort.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/dialogs/overlay_change.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/hosting/transcript_writer.h"

namespace dovek_chat::app::models::model_picker_integration {

// The errors are the terminal's; a session without settings opens nothing.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> open_model_picker(
    dialogs::ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
    hosting::session_context::SessionContext& ctx);
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> open_effort_picker(
    dialogs::ChangeSink overlays, hosting::TranscriptWriter& out, Terminal& terminal,
    hosting::session_context::SessionContext& ctx);

}  // namespace dovek_chat::app::models::model_picker_integration
