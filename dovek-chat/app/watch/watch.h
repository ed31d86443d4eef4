#pragma once

// Turns the interface did not start (a goal continuing, an automation, a cloud task, another
// agent's message): while the interface is busy their events wait per watched turn, and are
// replayed when the interface takes that turn up.

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dovek-chat/app/event.h"

namespace dovek_chat::app::watch {

struct Watching {
  std::string turn_id;
  event::TurnCause cause;
  std::vector<event::AppEvent> queued;  // in arrival order
  // How long the turn was followed before it was left: its clock goes on from there.
  std::chrono::steady_clock::duration ran{};
};

struct Watch {
  std::deque<Watching> watched;  // oldest first
  // The watched turn being shown now; its events pass through.
  std::optional<std::string> current;

  // The oldest watched turn, now the current one; none when no turn waits.
  std::optional<Watching> take_next();
  // The turn was left before its end: it waits first in line again, its replayed events gone.
  void suspend(Watching watching);
};

// The event for the caller to handle, or none when it was queued or dropped.
std::optional<event::AppEvent> route(Watch& watch, event::AppEvent event);

}  // namespace dovek_chat::app::watch
