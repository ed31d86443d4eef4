/*
 * Moves one suggestion chance through armed, taken and withdrawn by closures run on the session's
 * loop; the turn id decides who may take it, and the token ends work already begun.
 */
#include "dovek-app-server/live/suggestion_slot.h"

#include <utility>

#include "async/awaitable.h"

namespace dovek_app_server::live {

using dovek_execution_contracts::cancel::CancelToken;

void SuggestionSlot::arm(std::string turn_id) const {
  chance_.post([turn_id = std::move(turn_id)](Chance& chance) mutable {
    chance.cancel.cancel();
    chance.cancel = CancelToken();
    chance.eligible_turn_id = std::move(turn_id);
  });
}

void SuggestionSlot::invalidate() const {
  chance_.post([](Chance& chance) {
    chance.eligible_turn_id.reset();
    chance.cancel.cancel();
  });
}

dovek_async::Async<std::optional<CancelToken>> SuggestionSlot::take(std::string turn_id) const {
  auto taking = chance_.call([turn_id = std::move(turn_id)](Chance& chance) -> std::optional<CancelToken> {
    if (!chance.eligible_turn_id || *chance.eligible_turn_id != turn_id) return std::nullopt;
    chance.eligible_turn_id.reset();
    // Copies of a token share their state, so a later arm or invalidate still stops whoever took
    // this one.
    return chance.cancel;
  });
  co_return co_await std::move(taking);
}

}  // namespace dovek_app_server::live
