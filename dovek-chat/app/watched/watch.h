#pragma once

// Turns the interface did not start (a goal continuing, an automation, a cloud task, another
// agent's message): while the interface is busy their events wait per watched turn, and are
// replayed when the interface takes that turn up.

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovek-chat/app/event.h"

namespace dovek_chat::app::watched {

struct Watching {
  std::string turn_id;
  event::TurnCause cause;
  std::vector<event::AppEvent> queued;  // in arrival order
  // How long the turn was followed before it was left: its clock goes on from there.
  std::chrono::steady_clock::duration ran{};
};

class Watch {
 public:
  // The turns waiting to be shown, oldest first.
  const std::deque<Watching>& watched() const { return watched_; }
  // The watched turn being shown now; its events pass through.
  const std::optional<std::string>& current() const { return current_; }
  // The first text of the turn being shown, until it ends.
  const std::optional<std::string>& prompt() const { return prompt_; }

  // The oldest watched turn, now the current one; none when no turn waits.
  std::optional<Watching> take_next();
  // `turn_id` is shown now; its first text comes once its cause is shown.
  void follow(std::string turn_id) { current_ = std::move(turn_id); }
  void set_prompt(std::string text) { prompt_ = std::move(text); }
  // The shown turn ended or failed: nothing is followed.
  void stop_following() {
    prompt_.reset();
    current_.reset();
  }
  // The turn was left before its end: it waits first in line again, its replayed events gone.
  void suspend(Watching watching);

 private:
  friend std::optional<event::AppEvent> route(Watch& watch, event::AppEvent event);
  std::deque<Watching> watched_;
  std::optional<std::string> current_;
  std::optional<std::string> prompt_;
};

// The event for the caller to handle, or none when it was queued or dropped.
std::optional<event::AppEvent> route(Watch& watch, event::AppEvent event);

}  // namespace dovek_chat::app::watched
