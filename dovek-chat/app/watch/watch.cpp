/*
 * Files the events of turns started elsewhere under their turn until take_next makes that turn
 * current, after which route hands its events back to the caller unwrapped.
 */
#include "dovek-chat/app/watch/watch.h"

#include <algorithm>

namespace dovek_chat::app::watch {

std::optional<Watching> Watch::take_next() {
  if (watched.empty()) return std::nullopt;
  Watching next = std::move(watched.front());
  watched.pop_front();
  current = next.turn_id;
  return next;
}

// The queue is emptied before the turn goes back in front, since a later take_next would otherwise
// hand out events that were already replayed.
void Watch::suspend(Watching watching) {
  watching.queued.clear();
  watched.push_front(std::move(watching));
  current.reset();
}

std::optional<event::AppEvent> route(Watch& watch, event::AppEvent e) {
  if (auto* started = std::get_if<event::ForeignTurnStarted>(&e)) {
    watch.watched.push_back(Watching{std::move(started->turn_id), std::move(started->cause), {}});
    return std::nullopt;
  }
  if (auto* foreign = std::get_if<event::ForeignTurn>(&e)) {
    if (watch.current == foreign->turn_id) return event::AppEvent(std::move(foreign->event));
    auto it = std::ranges::find(watch.watched, foreign->turn_id, &Watching::turn_id);
    // A turn nobody watches has nothing to show it.
    if (it != watch.watched.end()) it->queued.emplace_back(std::move(foreign->event));
    return std::nullopt;
  }
  const bool model_or_question =
      std::holds_alternative<event::TurnEvent>(e) || std::holds_alternative<event::UserInput>(e);
  // With a and b waiting and none current, an unwrapped model event joins b's queue; once a turn
  // is current, it falls through to the caller.
  if (model_or_question && !watch.current && !watch.watched.empty()) {
    watch.watched.back().queued.push_back(std::move(e));
    return std::nullopt;
  }
  return e;
}

}  // namespace dovek_chat::app::watch
