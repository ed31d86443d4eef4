#pragma once

// A compaction run: the model writes a hand-off summary of the conversation, which replaces the
// history together with what is kept verbatim, so that the next request fits the model's window.

#include <expected>
#include <vector>

#include "dovek-core/error.h"
#include "dovek-core/session/budget/budget_check.h"
#include "dovek-core/session/engine_options.h"
#include "dovek-core/session/turns/turn_events.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/completion/request.h"
#include "session-store/compaction.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::compact {

using budget_check::CompactionResult;

struct CompactionContext {
  const std::vector<mirel_core::completion::request::ToolDefinition>& tools;  // of the turn's requests
  bool plan_mode = false;
  dovek_execution_contracts::cancel::CancelToken cancel;
  turn_events::TurnSink& sink;
  const engine::EngineOptions& options;
};

// NothingToCompact for an empty history; Cancelled when the token fires before the commit, which
// leaves the history as it was. A summary stream that ends without its finish report gives the
// text received so far as the summary.
[[nodiscard]] std::expected<CompactionResult, DovekError> compact_history(
    ChatSession& session, const CompactionContext& context, dovek_session_store::compaction::CompactionTrigger trigger);

}  // namespace dovek_core::session::compact
