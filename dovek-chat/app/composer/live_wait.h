#pragma once

// One wait of a host that keeps the screen live while work runs beside it: it ends when the
// work's signal is raised, a terminal event comes or an App event arrives.

#include <memory>
#include <optional>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::app::composer::terminal_input {
class TerminalInput;
}
namespace dovek_chat::app::hosting::host_signal {
struct Signal;
}

namespace dovek_chat::app::composer::live_wait {

// What ended the wait; an inner none is the end of that source.
struct Woken {
  std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
  std::optional<std::optional<event::AppEvent>> app;
};

[[nodiscard]] dovek_async::Async<Woken> next(std::shared_ptr<hosting::host_signal::Signal> signal,
                                             composer::terminal_input::TerminalInput& input,
                                             event::AppEventReceiver& events);

}  // namespace dovek_chat::app::composer::live_wait
