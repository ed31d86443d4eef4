#pragma once

// What the main conversation gives up while a side conversation is shown.

#include <string_view>

#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/voice_call.h"

namespace dovek_chat::app::side::side_host {

inline constexpr std::string_view kVoiceStopped = "Voice stopped when switching to the side conversation.";

// While the side view is shown, the main conversation's voice call (`main_voice`) is stopped; the
// side conversation (`side`, when one exists) is told so.
void stop_hidden_voice(voice_call::Voice& main_voice, const hosting::TranscriptWriter* side, bool showing_side);

}  // namespace dovek_chat::app::side::side_host
