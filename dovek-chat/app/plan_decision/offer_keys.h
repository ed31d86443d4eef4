#pragma once

// The keys of the offer to implement the plan while it is open, which the dialogs' room holds
// below the interface state; under the names the plan's room gives them.

#include "dovek-chat/app/dialogs/dialog_keys.h"

namespace dovek_chat::app::plan_decision {

using dialogs::dialog_keys::kReviseStart;

inline void handle_key(dialogs::Overlays& overlays, composer::InputArea& input,
                       const dovek_tui::custom_terminal::input::Key& key) {
  dialogs::dialog_keys::plan_offer_key(overlays, input, key);
}

}  // namespace dovek_chat::app::plan_decision
