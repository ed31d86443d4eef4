#pragma once

// What the voice command makes of a call's events and of a finished task for the terminal
// interface and the call.

#include <optional>
#include <string>

#include "dovek-chat/app/voice/outcome.h"
#include "dovek-tui/voice.h"
#include "dovek-voice/event.h"
#include "dovek-voice/outcome.h"

namespace dovek_chat::app::voice {

// The sentence for the user about why a call ended; none when the user ended it.
std::optional<std::string> ended_text(const dovek_voice::call::EndCause& cause);

// The update of one event.
dovek_tui::voice::VoiceUpdate update_of(dovek_voice::call::VoiceEvent event);

// What the call sends back for a finished voice task: an answer left to the terminal goes as a
// displayed answer with its notice, one that stays silent as stopped, no answer as a failure.
dovek_voice::outcome::TaskOutcome task_result(voice_host::TaskOutcome outcome);

}  // namespace dovek_chat::app::voice
