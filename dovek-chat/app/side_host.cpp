/*
 * Ends the main App's voice call once the side view is shown, and notifies the side App if there
 * is one.
 */
#include "dovek-chat/app/side_host.h"

#include "dovek-chat/app/app.h"

namespace dovek_chat::app::side_host {

void stop_hidden_voice(App& main, App* side, bool showing_side) {
  if (!showing_side || !main.voice.call()) return;
  // Moved out first, so that it can be stopped after `end()`.
  auto call = std::move(main.voice.call()->call);
  main.voice.end();
  call.stop();
  if (side) side->notice(std::string(kVoiceStopped));
}

}  // namespace dovek_chat::app::side_host
