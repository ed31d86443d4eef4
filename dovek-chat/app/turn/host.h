#pragma once

// The running turn's one owner in the interface, which the App owns: the transcript writer and the
// interface loop it writes and draws through, the interface state around it (read, and changed by
// events), and its end. The rooms that host a turn, or wait as a turn waits, take it and ask it.

#include "dovek-chat/app/turn/turn_end.h"
#include "dovek-chat/app/turn/turn_steps.h"
#include "dovek-chat/app/ui/interface_state.h"

namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}

namespace dovek_chat::app::turn {

class TurnHost {
 public:
  TurnHost(hosting::TranscriptWriter& out, InterfaceLoop& loop, Surroundings& around)
      : ending(*this), out_(out), loop_(loop), around_(around) {}
  TurnHost(const TurnHost&) = delete;
  TurnHost& operator=(const TurnHost&) = delete;

  hosting::TranscriptWriter& out() const { return out_; }
  InterfaceLoop& loop() const { return loop_; }
  // The interface state to read, and the events that change it.
  Surroundings& around() const { return around_; }

  // The turn's end, once per turn after its last event was read.
  const TurnEnding ending;

 private:
  hosting::TranscriptWriter& out_;
  InterfaceLoop& loop_;
  Surroundings& around_;
};

}  // namespace dovek_chat::app::turn
