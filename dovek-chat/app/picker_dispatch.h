#pragma once

// The picker choices that only save a preference: the palette and the syntax theme, saved by the
// hosting program, whose lines are committed as one notice block.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"

namespace dovek_tui::app::host_dispatcher {
class HostDispatcher;
}

namespace dovek_tui::app::picker_dispatch {

// The error is the host's or the terminal's.
[[nodiscard]] dovek_async::Async<std::expected<void, std::string>> dispatch_picker_outcome(
    DialogAction action, App& app, Terminal& terminal, const host_dispatcher::HostDispatcher& host);

}  // namespace dovek_tui::app::picker_dispatch
