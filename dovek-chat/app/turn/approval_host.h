#pragma once

// The keys of the approval prompt, while idle and while a reply streams: moving between the
// options, scrolling the asked text, and answering. Ctrl+C also interrupts the running turn.

#include "dovek-tui/custom_terminal/input.h"

namespace dovek_client::cancel {
class Cancellation;
}

namespace dovek_chat::app::composer {
class InputArea;
}
namespace dovek_chat::app::live_turn {
class LiveTurn;
}
namespace dovek_chat::app::turn {
using live_turn::LiveTurn;
}

namespace dovek_chat::app::turn::approval_host {

// `cancel` is the session's turn cancellation; none where no turn can run. Ctrl+C pauses a
// non-empty queue of follow-up inputs.
void key(LiveTurn& turn, composer::InputArea& input, const dovek_tui::custom_terminal::input::Key& key,
         const dovek_client::cancel::Cancellation* cancel);

}  // namespace dovek_chat::app::turn::approval_host
