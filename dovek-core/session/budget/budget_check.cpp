/*
 * Builds the request for the next model round and decides whether it is sent, compacted first or
 * refused. The capacity is resolved first, then the request is built, its limits taken and its
 * tokens estimated; the session keeps those numbers before any decision. Both entry points end in
 * prepare_listed_request, which compacts at most once per call.
 */
#include "dovek-core/session/budget/budget_check.h"

#include <algorithm>

#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"

namespace dovek_core::session::budget_check {

using dovek_core::gateway::chat::ChatRequest;

uint64_t decision_threshold(uint64_t threshold, std::optional<uint64_t> last_estimate) {
  if (!last_estimate) return threshold;
  // With a threshold of 40,000 and a last estimate of 50,000 the margin is 4,000, so the next
  // compaction waits for 54,000.
  uint64_t margin = std::max<uint64_t>(1, threshold / 10);
  return std::max(threshold, context_budget::saturating_add(*last_estimate, margin));
}

std::expected<ChatRequest, DovekError> prepare_budgeted_request(
    ChatSession& session, const std::vector<mirel_core::completion::request::ToolDefinition>& tools, bool plan_mode,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const BudgetOptions& options) {
  return prepare_listed_request(session, session.request_tools(tools, plan_mode), plan_mode, cancel, options);
}

std::expected<ChatRequest, DovekError> prepare_listed_request(
    ChatSession& session, const gateway::wire::ToolList& tools, bool plan_mode,
    const dovek_execution_contracts::cancel::CancelToken& cancel, const BudgetOptions& options) {
  // This has to come first: on a model change it clears the calibration and post-compaction
  // estimate that are read further down.
  auto resolved = capacity::resolve_context_capacity(session, cancel, options.model_list);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  ChatRequest request = session.build_listed_request(tools, plan_mode, session.history, /*lend_texts=*/true);
  // A cancelled turn sends nothing; the loop stops at its next checkpoint.
  if (*resolved == capacity::Resolution::Cancelled) return request;

  auto limits = session.request_limits(request);
  if (!limits) return std::unexpected(std::move(limits.error()));
  auto estimate = session.context_budget.estimate(request);
  if (!estimate) return std::unexpected(std::move(estimate.error()));
  uint64_t estimated = *estimate;
  session.record_request_budget(estimated, limits->threshold, limits->safe_input_tokens);

  uint64_t threshold = decision_threshold(limits->threshold, session.post_compaction_prompt_tokens);
  // Tested apart from the threshold, which a past compaction can raise above the safe budget: with
  // a raised threshold of 54,000 and a budget of 52,000, an estimate of 53,000 still compacts.
  bool over = estimated > limits->safe_input_tokens;
  if (session.auto_compact_enabled && session.history.size() >= 2 && (over || estimated >= threshold) &&
      options.compact) {
    auto compacted = options.compact(session, dovek_session_store::compaction::CompactionTrigger::Auto);
    if (!compacted) return std::unexpected(std::move(compacted.error()));
    // The request borrows the history's texts, so a compaction that gives any other result must
    // leave the history as it was. The request then goes out as built, even over the budget.
    if (*compacted != CompactionResult::Compacted) return request;
    ChatRequest again = session.build_listed_request(tools, plan_mode, session.history, /*lend_texts=*/true);
    auto again_limits = session.request_limits(again);
    if (!again_limits) return std::unexpected(std::move(again_limits.error()));
    auto again_estimate = session.context_budget.estimate(again);
    if (!again_estimate) return std::unexpected(std::move(again_estimate.error()));
    // A request still too large is refused with the compacted estimate, not compacted again.
    if (*again_estimate <= again_limits->safe_input_tokens) return again;
    return std::unexpected(DovekError(DovekError::ContextBudget{*again_estimate, again_limits->safe_input_tokens}));
  }
  if (over) return std::unexpected(DovekError(DovekError::ContextBudget{estimated, limits->safe_input_tokens}));
  return request;
}

}  // namespace dovek_core::session::budget_check
