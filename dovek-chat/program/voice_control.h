#pragma once

// The interface drives a running voice call through VoiceControl; this is that control over the
// call itself. It owns the call, so dropping the control ends the call.

#include <memory>

#include "dovek-voice/control.h"

namespace dovek_voice::call {
class VoiceCall;
}

namespace velmora::voice {

std::unique_ptr<dovek_voice::control::VoiceControl> control_for(dovek_voice::call::VoiceCall call);

}  // namespace velmora::voice
