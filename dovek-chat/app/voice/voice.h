#pragma once

// The voice command's task that carries a call's events to the terminal interface.

#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/voice/outcome.h"
#include "dovek-tui/voice.h"
#include "dovek-voice/event.h"
#include "dovek-voice/outcome.h"

namespace dovek_async {
template <class T>
class Queue;
}

namespace dovek_chat::app::voice {

// The sentence for the user about why a call ended; none when the user ended it.
std::optional<std::string> ended_text(const dovek_voice::call::EndCause& cause);

// The update of one event.
dovek_tui::voice::VoiceUpdate update_of(dovek_voice::call::VoiceEvent event);

// What the call sends back for a finished voice task: an answer left to the terminal goes as a
// displayed answer with its notice, one that stays silent as stopped, no answer as a failure.
dovek_voice::outcome::TaskOutcome task_result(voice_host::TaskOutcome outcome);

// Receives events and sends their updates until the events end (then the updates are finished)
// or the interface's side is gone (then the events are closed).
dovek_async::Async<void> forward_updates(std::shared_ptr<dovek_async::Queue<dovek_voice::call::VoiceEvent>> events,
                                         std::shared_ptr<dovek_async::Queue<dovek_tui::voice::VoiceUpdate>> updates);

}  // namespace dovek_chat::app::voice
