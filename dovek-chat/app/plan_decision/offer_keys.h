#pragma once

// The keys of the offer to implement the plan while it is open. Apart from the host that carries
// the decision out, so that the conversation's own key routing reaches no host.

#include <string_view>

#include "dovek-chat/app/composer/input_area.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_chat::app::plan_decision {

inline constexpr std::string_view kReviseStart = "Revise the plan with these changes:\n";

// A key for the open offer: a decision to implement goes to the back of the input's queue, a
// revision starts the composer's text.
void handle_key(dialogs::Overlays& overlays, composer::InputArea& input,
                const dovek_tui::custom_terminal::input::Key& key);

}  // namespace dovek_chat::app::plan_decision
