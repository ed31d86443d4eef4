#pragma once

// What the hosts that run a turn, or wait as a turn waits, take of the interface: the parts a turn
// reads and changes, the transcript writer, the interface loop, and the App's own key routing and
// turn steps. Each is named here without its definition, so that this header names no host.

#include "dovek-chat/app/app_fwd.h"

namespace dovek_chat::app {

class TranscriptWriter;
class InterfaceLoop;
class IdleKeys;
class TurnSteps;
class InputArea;
class LiveTurn;
class Overlays;
class ConversationView;
class SessionStatus;
class ConversationSwitch;
class Screen;
class BackgroundWork;
class FooterHints;
class Voice;
namespace watch {
class Watch;
}

namespace turn::turn_host {

struct Parts {
  TranscriptWriter& out;
  InterfaceLoop& loop;
  IdleKeys& keys;
  TurnSteps& steps;
  InputArea& input_area;
  LiveTurn& live_turn;
  Overlays& overlays;
  ConversationView& conversation;
  SessionStatus& status;
  ConversationSwitch& switching;
  Screen& screen;
  watch::Watch& watch;
  BackgroundWork& background;
  FooterHints& hints;
  Voice& voice;
};

}  // namespace turn::turn_host

}  // namespace dovek_chat::app
