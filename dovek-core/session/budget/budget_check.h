#pragma once

// The request of the next model round, checked against the model's context budget: compacted
// once when it reaches the automatic threshold, refused when it cannot fit.

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "dovek-core/error.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/session/budget/capacity.h"
#include "execution-contracts/cancel.h"
#include "mirel-core/completion/request.h"
#include "session-store/compaction.h"

namespace dovek_core::session::budget_check {

enum class CompactionResult : uint8_t { Compacted, NothingToCompact, Cancelled };

// Compacts the session's history with the given trigger.
using Compact = std::function<std::expected<CompactionResult, DovekError>(
    ChatSession& session, dovek_session_store::compaction::CompactionTrigger trigger)>;

struct BudgetOptions {
  Compact compact;                      // empty: nothing is ever compacted
  capacity::ModelListFetch model_list;  // empty: the gateway's
};

// The threshold a compaction decision uses after a compaction left `last_estimate`: at least
// that estimate plus a tenth of the threshold (at least 1), so one compaction is not followed
// at once by another.
uint64_t decision_threshold(uint64_t threshold, std::optional<uint64_t> last_estimate);

// The request borrows the texts of the session's history (see build_request_with_history).
[[nodiscard]] std::expected<gateway::chat::ChatRequest, DovekError> prepare_budgeted_request(
    ChatSession& session, const std::vector<mirel_core::completion::request::ToolDefinition>& tools, bool plan_mode,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const BudgetOptions& options);
// The same with the tools as the session's requests list them (ChatSession::request_tools).
[[nodiscard]] std::expected<gateway::chat::ChatRequest, DovekError> prepare_listed_request(
    ChatSession& session, const gateway::wire::ToolList& listed, bool plan_mode,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const BudgetOptions& options);

}  // namespace dovek_core::session::budget_check
