#pragma once

// Asking for a side conversation, idle or while a turn runs: a nested one is refused, and one
// asked before the server runs the turn waits; a refused question goes back into the composer.

#include <optional>
#include <string>

#include "dovek-chat/app/side/conversation_switch.h"

namespace dovek_chat::app::hosting {
class TranscriptWriter;
}

namespace dovek_chat::app::side::side_request {

// "/btw" with the question, as it goes back into the composer.
std::string question_line(const std::optional<std::string>& question);
// A request while a turn runs, as decided: the request to make, or, when it cannot be made now
// (the notice says why), the line that goes back into the composer. `ready`: the server runs the
// turn already.
struct LiveRequest {
  std::optional<SideRequest> request;
  std::optional<std::string> composer_text;
};
// "/btw" while idle, as decided: a side conversation is asked for, or, from a side conversation,
// the notice says why not and the line goes back into the composer.
LiveRequest request(const ConversationSwitch& switching, const hosting::TranscriptWriter& out,
                    std::optional<std::string> question);
LiveRequest request_live(const ConversationSwitch& switching, const hosting::TranscriptWriter& out, SideRequest request,
                         bool ready);

}  // namespace dovek_chat::app::side::side_request
