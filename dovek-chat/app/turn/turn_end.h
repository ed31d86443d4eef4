#pragma once

// A turn's end: the events still queued applied, the tail's last lines committed, the closing line,
// the prompts closed and the plan decision offered, and a failure the server reported shown. It
// takes the parts it reads and changes, and reaches the rest of the interface through the loop and
// the transcript writer.

#include <expected>
#include <optional>
#include <string>

#include "dovek-chat/app/app_fwd.h"

namespace dovek_chat::app {
class InterfaceLoop;
}
namespace dovek_chat::app::hosting {
class TranscriptWriter;
}
namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::dialogs {
class Overlays;
}
namespace dovek_chat::app::drawing {
class ConversationView;
}
namespace dovek_chat::app::status_line {
class SessionStatus;
}
namespace dovek_chat::app::side {
class ConversationSwitch;
}
namespace dovek_chat::app::voice_call {
class Voice;
}

namespace dovek_chat::app::live_turn {
class LiveTurn;
}
namespace dovek_chat::app::turn {

using live_turn::LiveTurn;

// How a turn ended, for its closing lines.
struct TurnEnd {
  bool cancelled = false;
  // A failure the server reported for the turn: shown in red.
  std::optional<std::string> server_error{};
  // Any other failure: handed back to the host loop.
  std::optional<std::string> other_error{};
  bool plan_mode = false;
};

struct TurnEnding {
  hosting::TranscriptWriter& out;
  InterfaceLoop& loop;
  LiveTurn& live_turn;
  drawing::ConversationView& conversation;
  status_line::SessionStatus& status;
  composer::InputArea& input_area;
  dialogs::Overlays& overlays;
  side::ConversationSwitch& switching;
  voice_call::Voice& voice;

  // Once per turn, after its last event was read. The error returned is a failure that the
  // transcript does not show.
  [[nodiscard]] std::expected<void, std::string> finalize(Terminal& terminal, const TurnEnd& end) const;
};

}  // namespace dovek_chat::app::turn
