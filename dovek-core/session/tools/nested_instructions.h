#pragma once

// Project instruction files below the directories a turn's tools touched, looked for after each
// tool batch and after a compaction.

#include <string>
#include <vector>

#include "execution-contracts/cancel.h"

namespace dovek_async {
class Runtime;
}  // namespace dovek_async

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::nested_instructions {

// Runs the tracker's search on the runtime's blocking pool (on the calling thread when that is not
// a loop's) and applies its outcome to the session. A session without a tracker, or no paths, does
// nothing. When `cancel` fires first the session gets its tracker back unchanged and the search's
// result is dropped.
void discover_nested_instructions(std::vector<std::string> paths, ChatSession& session, dovek_async::Runtime& runtime,
                                  const dovek_execution_contracts::cancel::CancelToken& cancel);

}  // namespace dovek_core::session::nested_instructions
