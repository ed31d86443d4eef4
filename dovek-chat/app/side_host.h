#pragma once

// What the main conversation gives up while a side conversation is shown.

#include "dovek-chat/app/app_fwd.h"

namespace dovek_chat::app::side_host {

inline constexpr std::string_view kVoiceStopped = "Voice stopped when switching to the side conversation.";

// While the side view is shown, the main conversation's voice call is stopped; the side
// conversation (`side`, when one exists) is told so.
void stop_hidden_voice(App& main, App* side, bool showing_side);

}  // namespace dovek_chat::app::side_host
