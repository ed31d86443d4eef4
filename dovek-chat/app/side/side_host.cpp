/*
 * Ends the main conversation's voice call once the side view is shown; without a call it does
 * nothing.
 */
#include "dovek-chat/app/side/side_host.h"

namespace dovek_chat::app::side::side_host {

void stop_hidden_voice(voice_call::Voice& main_voice, const hosting::TranscriptWriter* side, bool showing_side) {
  if (!showing_side || !main_voice.call()) return;
  // Moved out before `end()`, so the call can still be stopped afterwards.
  auto call = std::move(main_voice.call()->call);
  main_voice.end();
  call.stop();
  if (side) side->notice(std::string(kVoiceStopped));
}

}  // namespace dovek_chat::app::side::side_host
