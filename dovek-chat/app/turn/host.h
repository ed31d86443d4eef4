#pragma once

// The running turn's one owner in the interface, which the App owns: the turn's own state (the
// turn as it runs and the turns other clients started), the transcript writer and the interface
// loop it writes and draws through, the interface around it, and its end. The rooms that host a
// turn, or wait as a turn waits, take it and ask it.

#include "dovek-chat/app/live_turn/live_turn.h"
#include "dovek-chat/app/turn/turn_end.h"
#include "dovek-chat/app/turn/turn_steps.h"
#include "dovek-chat/app/watched/watch.h"

namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}

namespace dovek_chat::app::turn {

class TurnHost {
 public:
  TurnHost(bool animate, hosting::TranscriptWriter& out, InterfaceLoop& loop, Surroundings& around)
      : ending(*this), live_(animate), out_(out), loop_(loop), around_(around) {}
  TurnHost(const TurnHost&) = delete;
  TurnHost& operator=(const TurnHost&) = delete;

  // Whether a turn runs, its working indicator, reasoning title, proposed plan, steering input,
  // its approval and question prompts, and the tool calls and background shells it waits on.
  LiveTurn& live() { return live_; }
  const LiveTurn& live() const { return live_; }
  // Turns other clients or agents started, waiting to be shown, and the one shown now.
  watched::Watch& watch() { return watch_; }
  const watched::Watch& watch() const { return watch_; }

  hosting::TranscriptWriter& out() const { return out_; }
  InterfaceLoop& loop() const { return loop_; }
  Surroundings& around() const { return around_; }

  // The turn's end, once per turn after its last event was read.
  const TurnEnding ending;

 private:
  LiveTurn live_;
  watched::Watch watch_;
  hosting::TranscriptWriter& out_;
  InterfaceLoop& loop_;
  Surroundings& around_;
};

}  // namespace dovek_chat::app::turn
