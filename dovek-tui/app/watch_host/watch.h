#pragma once

// Turns the interface did not start (a goal continuing, an automation, a cloud task, another
// agent's message): while the interface is busy their events wait per watched turn, and are
// replayed when the interface takes that turn up.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dovek-tui/event.h"

namespace dovek_tui::app::watch_host {

struct Watching {
  std::string turn_id;
  event::TurnCause cause;
  std::vector<event::AppEvent> queued;  // in arrival order
};

struct Watch {
  std::deque<Watching> watched;  // oldest first
  // The watched turn being shown now; its events pass through.
  std::optional<std::string> current;
};

// The event for the caller to handle, or none when it was queued or dropped.
std::optional<event::AppEvent> route(Watch& watch, event::AppEvent event);

}  // namespace dovek_tui::app::watch_host
