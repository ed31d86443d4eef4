#pragma once

// What the hosts that run a turn, or wait as a turn waits, take of the interface: the parts a turn
// reads and changes, the transcript writer, the interface loop, the App's own key routing and turn
// steps, and the turn's end on those parts. Each is named here without its definition, so that
// this header names no host.

#include "dovek-chat/app/app_fwd.h"
#include "dovek-chat/app/turn/turn_end.h"

namespace dovek_chat::app {
class InterfaceLoop;
class BackgroundWork;
}  // namespace dovek_chat::app
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}
namespace dovek_chat::app::live_turn {
class LiveTurn;
}
namespace dovek_chat::app::watched {
class Watch;
}  // namespace dovek_chat::app::watched
namespace dovek_chat::app::turn {
class IdleKeys;
class TurnSteps;
using live_turn::LiveTurn;
}  // namespace dovek_chat::app::turn
namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::dialogs {
class Overlays;
}
namespace dovek_chat::app::drawing {
class ConversationView;
class Screen;
class FooterHints;
}  // namespace dovek_chat::app::drawing
namespace dovek_chat::app::status_line {
class SessionStatus;
}
namespace dovek_chat::app::side {
class ConversationSwitch;
}
namespace dovek_chat::app::voice_call {
class Voice;
}

namespace dovek_chat::app::turn::turn_host {

struct Parts {
  hosting::TranscriptWriter& out;
  InterfaceLoop& loop;
  IdleKeys& keys;
  TurnSteps& steps;
  composer::InputArea& input_area;
  LiveTurn& live_turn;
  dialogs::Overlays& overlays;
  drawing::ConversationView& conversation;
  status_line::SessionStatus& status;
  side::ConversationSwitch& switching;
  drawing::Screen& screen;
  watched::Watch& watch;
  BackgroundWork& background;
  drawing::FooterHints& hints;
  voice_call::Voice& voice;
  TurnEnding ending;
};

}  // namespace dovek_chat::app::turn::turn_host
