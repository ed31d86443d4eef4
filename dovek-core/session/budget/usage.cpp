/*
 * Keeps the session's token accounting and derives the input limits that requests are held to.
 * Usage reports are folded into the usage counters, which are then written through the transcript
 * writer if there is one. Both request_limits and auto_compact_threshold go through limits_for, so
 * a request and the threshold shown between requests follow the same arithmetic. Failed transcript
 * writes are logged and not returned, so accounting goes on without them.
 */
#include "dovek-core/session/budget/context_budget.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/detail.h"
#include "log/log.h"

namespace dovek_core::session {

using context_budget::saturating_add;

void ChatSession::record_wire_usage(const dovek_core::gateway::wire::UsageWire& wire) {
  count_wire_usage(wire);
  persist_usage_snapshot(usage);
}

void ChatSession::count_wire_usage(const dovek_core::gateway::wire::UsageWire& wire) {
  usage.auto_compact_threshold = auto_compact_threshold();
  // The prompt size can also be had as total minus completion, and the larger figure wins: total
  // 1200, completion 200 and a reported prompt of 900 count as 1000. The comparison keeps the
  // unsigned subtraction from wrapping.
  uint64_t derived = wire.total_tokens > wire.completion_tokens ? wire.total_tokens - wire.completion_tokens : 0;
  uint64_t prompt = std::max(wire.prompt_tokens, derived);
  usage.last_prompt_tokens = prompt;
  usage.estimated_input_tokens.reset();
  // Replaced by each report, since it describes the current context, while the input and output
  // counters below add up over the session.
  usage.context_tokens = saturating_add(wire.completion_tokens, prompt);
  usage.input_tokens = saturating_add(usage.input_tokens, prompt);
  usage.output_tokens = saturating_add(usage.output_tokens, wire.completion_tokens);
  if (wire.cache_read_input_tokens)
    usage.cache_read_tokens = saturating_add(usage.cache_read_tokens, *wire.cache_read_input_tokens);
  if (wire.cache_creation_input_tokens) {
    usage.cache_write_tokens = saturating_add(usage.cache_write_tokens, *wire.cache_creation_input_tokens);
  }
  // The cost stays absent until a report carries one, so an unknown cost is not shown as zero.
  if (wire.cost_micros)
    usage.cost_micros = usage.cost_micros ? saturating_add(*usage.cost_micros, *wire.cost_micros) : *wire.cost_micros;
  usage.revision = saturating_add(usage.revision, 1);
}

void ChatSession::persist_usage() {
  // Works on a copy, so the estimate is left out of the record but stays in the live counters.
  SessionUsage snapshot = usage;
  snapshot.estimated_input_tokens.reset();
  persist_usage_snapshot(snapshot);
}

void ChatSession::persist_usage_snapshot(const SessionUsage& snapshot) {
  if (!writer) return;
  auto r = writer->materialize();
  // Runs only if materialize succeeded; either failure ends in the one warning below.
  if (r) r = writer->append_usage(snapshot);
  if (!r)
    dovek_log::warn("dovek_core::session::usage", "session usage persistence failed", {{"error", r.error().message()}});
}

namespace {

[[nodiscard]] std::expected<RequestLimits, DovekError> limits_for(const ModelCapacity& capacity, uint64_t reservation,
                                                                  uint64_t threshold_percent) {
  uint64_t window = capacity.context_window;
  // A twentieth of the window rounded up, without the overflow that adding 19 first could cause.
  uint64_t headroom = window / 20 + (window % 20 != 0);
  uint64_t available = window > reservation ? window - reservation : 0;
  // Strict, so at least one input token is left. A window of 10000 with 9800 reserved leaves 200
  // against a headroom of 500 and fails.
  if (!(headroom < available)) {
    return std::unexpected(DovekError(DovekError::InvalidContextCapacity{window, reservation}));
  }
  // With a window of 200000, 8000 reserved and 80 percent, the headroom is 10000, safe is 182000
  // and the threshold is 160000. A high percentage is capped at safe.
  uint64_t safe = available - headroom;
  uint64_t percent = context_budget::saturating_mul(window, threshold_percent) / 100;
  return RequestLimits{std::min(safe, percent), safe};
}

}  // namespace

std::expected<RequestLimits, DovekError> ChatSession::request_limits(ChatRequest& request) const {
  if (!capacity) return std::unexpected(DovekError(DovekError::Config{"Model context capacity has not been resolved"}));
  // Writes the default into the caller's request, so what is sent asks for the same output that
  // the limits reserve.
  if (!request.max_tokens) request.max_tokens = capacity->output_reservation;
  return limits_for(*capacity, *request.max_tokens, auto_compact_threshold_percent);
}

void ChatSession::retain_stream_diagnostic(const std::optional<stream_failure::StreamDiagnostic>& diagnostic) {
  if (!diagnostic || !writer) return;
  auto r = writer->append_stream_failure(diagnostic->code, diagnostic->elapsed_ms, diagnostic->idle_ms,
                                         diagnostic->argument_fragments, diagnostic->pending_calls,
                                         diagnostic->pending_bytes);
  if (!r)
    dovek_log::warn("dovek_core::session::stream_failure", "could not retain stream failure diagnostics",
                    {{"error", r.error().message()}});
}

void ChatSession::record_request_budget(uint64_t estimated, uint64_t threshold, uint64_t safe_input_tokens) {
  if (auto_compact_enabled) usage.auto_compact_threshold = threshold;
  else usage.auto_compact_threshold.reset();
  std::string e = std::to_string(estimated), t = std::to_string(threshold), s = std::to_string(safe_input_tokens);
  dovek_log::debug("dovek_core::session::context_budget", "request context budget",
                   {{"estimated_input_tokens", e}, {"threshold", t}, {"safe_input_tokens", s}});
}

std::optional<uint64_t> ChatSession::auto_compact_threshold() const {
  if (!auto_compact_enabled || !capacity) return std::nullopt;
  // The limits depend only on the reserved output, which a request built from the history
  // would set the same way; building one would copy the whole history for one number.
  uint64_t reservation = effort ? detail::kMaxTokensWithEffort : capacity->output_reservation;
  auto limits = limits_for(*capacity, reservation, auto_compact_threshold_percent);
  if (!limits) return std::nullopt;
  return limits->threshold;
}

}  // namespace dovek_core::session
