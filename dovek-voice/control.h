#pragma once

// What the interface's voice host may do with a running call. The interface sees only this; the
// program hands it an implementation over the voice call itself.

#include <string>

#include "dovek-voice/outcome.h"

namespace dovek_voice::control {

class VoiceControl {
 public:
  virtual ~VoiceControl() = default;
  // None of these waits for the call to act; after the call has ended they do nothing.
  virtual void mute(bool muted) = 0;
  virtual void interrupt() = 0;
  virtual void stop() = 0;
  virtual void finish_task(std::string task_id, outcome::TaskOutcome outcome) = 0;
};

}  // namespace dovek_voice::control
