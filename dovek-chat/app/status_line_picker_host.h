#pragma once

// The status-line picker's choice saved: written to config.toml through the chat program, in
// force at once, and reported in one line.

#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/host_dispatcher.h"

namespace dovek_tui::app::status_line_picker_host {

inline constexpr std::string_view kSaved = "Status line saved";

// "Status line saved", or "Status line unchanged: " and why. The error is a failure of the
// terminal.
[[nodiscard]] dovek_async::Async<IoResult> save(App& app, Terminal& terminal,
                                                const host_dispatcher::HostDispatcher& host,
                                                dovek_config::status_line::Fields fields);

}  // namespace dovek_tui::app::status_line_picker_host
