#pragma once

// The interface's voice call under the name the voice room uses: it lives below the rooms that
// stop and read it.

#include "dovek-chat/app/voice_call.h"

namespace dovek_chat::app::voice {

using voice_call::Voice;

}  // namespace dovek_chat::app::voice
