#pragma once

// The idle loop runs work a voice call handed over: the spoken request goes to the model in its
// envelope as a turn of its own, neither echoed nor kept in the input history, and how the turn
// ended goes back to the call that asked.

#include "async/fwd.h"
#include "dovek-chat/app/commands/command.h"
#include "dovek-chat/app/hosting/session_context.h"
#include "dovek-chat/app/voice/voice_request.h"

namespace dovek_chat::app::voice::voice_host {

// A request of a call that is no longer the running one is dropped without a turn. The outcome
// is the turn's error, if any.
[[nodiscard]] dovek_async::Async<commands::Outcome> run_request(VoiceRequest request, commands::Context& ctx);

}  // namespace dovek_chat::app::voice::voice_host
