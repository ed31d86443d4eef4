#pragma once

// The keys of what is open over the composer: the menu dialog, which is edited in place and may
// answer with a choice, and the offer to implement the plan, whose decision goes to the input's
// queue or starts the composer's text. Below the interface state, which applies them as events.

#include <string_view>
#include <variant>
#include <vector>

#include "dovek-chat/app/dialogs/dialog.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::app::composer {
class InputArea;
}

namespace dovek_chat::app::dialogs {
class Overlays;
}

namespace dovek_chat::app::dialogs::dialog_keys {

inline constexpr std::string_view kReviseStart = "Revise the plan with these changes:\n";

// How the dialog answered a key.
struct Stay {};
struct Close {};
using Answer = std::variant<Stay, Close, DialogAction>;

// A key for the open dialog `slot`; Enter in the earlier-message picker goes back to one of
// `earlier`.
Answer key(ActivePicker& slot, const std::vector<EarlierMessage>& earlier,
           const dovek_tui::custom_terminal::input::Key& key);

// A key for the open offer: a decision to implement goes to the back of the input's queue, a
// revision starts the composer's text.
void plan_offer_key(Overlays& overlays, composer::InputArea& input, const dovek_tui::custom_terminal::input::Key& key);

}  // namespace dovek_chat::app::dialogs::dialog_keys
