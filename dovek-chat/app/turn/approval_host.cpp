/*
 * Offers the key to the turn's approval prompt and, only when that returns true, cancels through
 * the given cancellation, if there is one, and pauses follow-up work that is already queued.
 */
#include "dovek-chat/app/turn/approval_host.h"

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-client/cancel.h"

namespace dovek_chat::app::turn::approval_host {

namespace input = dovek_tui::custom_terminal::input;

void key(LiveTurn& turn, composer::InputArea& input_area, const input::Key& key,
         const dovek_client::cancel::Cancellation* cancel) {
  if (!turn.approval_key(key)) return;
  if (cancel) cancel->cancel();
  if (!input_area.queue().empty()) input_area.set_queue_paused(true);
}

}  // namespace dovek_chat::app::turn::approval_host
