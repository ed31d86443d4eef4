#pragma once

// A choice of the memory dialog carried out from the idle loop: the dialog shows what came of it.

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-tui/memory_dialog.h"

namespace dovek_chat::app::memory {

[[nodiscard]] dovek_async::Async<commands::Outcome> run_dialog_action(
    dovek_tui::memory_dialog::MemoryDialogOutcome action, commands::Context& ctx);

}  // namespace dovek_chat::app::memory
