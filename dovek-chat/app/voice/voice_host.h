#pragma once

// /voice: starts a voice call beside the conversation, stops it, or mutes it.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "async/fwd.h"
#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/voice/voice_call.h"

namespace dovek_chat::app::voice::voice_service {
class VoiceService;
}
namespace dovek_chat::app::ui {
struct InterfaceState;
class Sender;
}  // namespace dovek_chat::app::ui

namespace dovek_chat::app::ui {
class Sender;
}

namespace dovek_chat::app::voice::voice_host {

inline constexpr std::string_view kVoiceOff = "Voice is off.";
inline constexpr std::string_view kVoiceNotOn = "Voice is off. `/voice` turns it on.";
inline constexpr std::string_view kUsage = "Usage: /voice [mute|stop]";

// Started calls in this process; a call's number is the count before it plus one.
inline std::atomic<uint64_t> VOICE_CALLS{0};

// `argument` as typed after /voice; the call's updates come back through `events`. The call is
// read in `voice` and changed by what is sent. The error is a failure of the terminal.
[[nodiscard]] dovek_async::Async<IoResult> run(const Voice& voice, ui::Sender& send, hosting::TranscriptWriter& out,
                                               const event::AppEventSender& events, Terminal& terminal,
                                               std::string_view argument, const voice_service::VoiceService& service);
// The same for a call held alone, changed in place.
[[nodiscard]] dovek_async::Async<IoResult> run(Voice& voice, hosting::TranscriptWriter& out,
                                               const event::AppEventSender& events, Terminal& terminal,
                                               std::string_view argument, const voice_service::VoiceService& service);

// An update of the running call, alike while idle and during a turn: the call's strip follows it,
// what was said is committed, a task the call asks for waits in the queue, and its end is shown.
// Updates of another call are dropped. The error is a failure of the terminal.
[[nodiscard]] IoResult apply_update(const ui::InterfaceState& state, ui::Sender& send, hosting::TranscriptWriter& out,
                                    const event::VoiceEvent& update, Terminal& terminal);

}  // namespace dovek_chat::app::voice::voice_host
