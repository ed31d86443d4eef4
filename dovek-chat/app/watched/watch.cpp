/*
 * Holds a queue per waiting turn and sorts incoming events between those queues and the caller,
 * depending on which turn is current.
 */
#include "dovek-chat/app/watched/watch.h"

#include <algorithm>

namespace dovek_chat::app::watched {

std::optional<Watching> Watch::take_next() {
  if (watched_.empty()) return std::nullopt;
  Watching next = std::move(watched_.front());
  watched_.pop_front();
  // The id is copied, not moved, since the returned Watching still carries it and suspend may put
  // it back in the queue.
  current_ = next.turn_id;
  return next;
}

void Watch::suspend(Watching watching) {
  watching.queued.clear();
  watched_.push_front(std::move(watching));
  current_.reset();
}

std::optional<event::AppEvent> route(Watch& watch, event::AppEvent e) {
  if (auto* started = std::get_if<event::ForeignTurnStarted>(&e)) {
    watch.watched_.push_back(Watching{std::move(started->turn_id), std::move(started->cause), {}});
    return std::nullopt;
  }
  if (auto* foreign = std::get_if<event::ForeignTurn>(&e)) {
    // This test must come before the search: take_next has removed the current turn from watched_,
    // so the search would miss it and its event would be dropped.
    if (watch.current_ == foreign->turn_id) return event::AppEvent(std::move(foreign->event));
    auto it = std::ranges::find(watch.watched_, foreign->turn_id, &Watching::turn_id);
    // A turn nobody watches has nothing to show it.
    if (it != watch.watched_.end()) it->queued.emplace_back(std::move(foreign->event));
    return std::nullopt;
  }
  const bool model_or_question =
      std::holds_alternative<event::TurnEvent>(e) || std::holds_alternative<event::UserInput>(e);
  if (model_or_question && !watch.current_ && !watch.watched_.empty()) {
    watch.watched_.back().queued.push_back(std::move(e));
    return std::nullopt;
  }
  return e;
}

}  // namespace dovek_chat::app::watched
