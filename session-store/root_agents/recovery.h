#pragma once

// What a receiver's own transcript says became of a message it had claimed before a crash.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session-store/format/line.h"

namespace dovek_session_store::root_agents::recovery {

struct NotRecorded {
  friend bool operator==(const NotRecorded&, const NotRecorded&) = default;
};
struct Replied {
  std::string text;
  friend bool operator==(const Replied&, const Replied&) = default;
};
struct Interrupted {
  std::vector<std::string> pending_call_ids;  // calls without a result, in call order
  bool assistant_started = false;
  friend bool operator==(const Interrupted&, const Interrupted&) = default;
};
using RootMessageTranscriptStatus = std::variant<NotRecorded, Replied, Interrupted>;

RootMessageTranscriptStatus classify_root_message_transcript(const std::vector<format::SessionItem>& items,
                                                             std::string_view delivery_id);

}  // namespace dovek_session_store::root_agents::recovery
