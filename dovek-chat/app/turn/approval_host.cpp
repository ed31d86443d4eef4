#include "dovek-chat/app/turn/approval_host.h"

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-client/cancel.h"

namespace dovek_chat::app::turn::approval_host {

namespace input = dovek_tui::custom_terminal::input;

bool key(LiveTurn& turn, const input::Key& key, const dovek_client::cancel::Cancellation* cancel) {
  const bool ctrl = (key.modifiers & input::mods::kCtrl) != 0;
  const bool ctrl_c = ctrl && key.code == input::KeyCode::Char && (key.ch == U'c' || key.ch == U'C');
  std::optional<dovek_tui::approval::overlay::Answer> answer;
  if (turn.approval()) {
    // Enter with no options answers nothing; the overlay's own handler would decline.
    if (!(key.code == input::KeyCode::Enter && !ctrl && turn.approval()->overlay.choices().empty()))
      answer = turn.approval()->overlay.handle_key(key);
  } else if (ctrl_c) {
    answer = dovek_tui::approval::overlay::Answer{dovek_tui::approval::overlay::PromptChoice::Decline, true};
  }
  if (!answer) return false;
  if (auto prompt = turn.take_approval()) prompt->answer(answer->choice);
  if (!ctrl_c) return false;
  if (cancel) cancel->cancel();
  return true;
}

void key(LiveTurn& turn, composer::InputArea& input_area, const input::Key& key,
         const dovek_client::cancel::Cancellation* cancel) {
  if (approval_host::key(turn, key, cancel) && !input_area.queue().empty()) input_area.set_queue_paused(true);
}

}  // namespace dovek_chat::app::turn::approval_host
