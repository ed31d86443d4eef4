/*
 * Shows a hint and detaches a timer task that is given the generation show returned, which lets
 * FooterHints::expire ignore a hint replaced meanwhile.
 */
#include "dovek-chat/app/drawing/footer_hints.h"

#include "async/race.h"
#include "dovek-chat/app/wake_timers.h"

namespace dovek_chat::app::drawing {

void show_for(FooterHints& hints, uint8_t value, std::chrono::milliseconds duration, dovek_async::Executor ex,
              std::function<void(uint64_t generation)> expired) {
  const uint64_t generation = hints.show(value);
  dovek_async::detach(ex, footer_state::expire_hint(duration, generation, std::move(expired)));
}

}  // namespace dovek_chat::app::drawing
