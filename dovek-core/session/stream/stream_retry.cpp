/*
 * Judges whether a failed chat stream may be tried again and how long to wait first, and
 * separately folds a usage report into the session. The retry side keeps no state here: its
 * counters live with the caller, behind the references in RetryContext, and the caller does the
 * waiting and reopening. The usage side derives one input count, logs it beside the estimate, then
 * updates the session.
 */
#include "dovek-core/session/stream/stream_retry.h"

#include "async/backoff.h"
#include "dovek-core/gateway/chat/retry_open.h"
#include "dovek-core/retry.h"
#include "dovek-core/session/chat_session.h"
#include "log/log.h"

namespace dovek_core::session::stream_retry {

bool is_retryable_stream_error(const DovekError& error) {
  if (const auto* api = error.get<DovekError::Api>()) return api->status >= 500 && api->status <= 599;
  if (error.is<DovekError::StreamInterrupted>()) return true;
  if (const auto* http = error.get<DovekError::Http>())
    return gateway::chat::retry_open::is_retryable_transport_error(http->error);
  return false;
}

std::optional<std::chrono::milliseconds> retry_before_first_event(const DovekError& error, bool received_any_event,
                                                                  RetryContext& context) {
  // Both refusals come before the counters move, so a declined retry uses up no allowance and
  // announces nothing.
  if (!context.standard_speed || received_any_event || !is_retryable_stream_error(error)) return std::nullopt;
  if (context.retries >= kMaxStreamRetries) return std::nullopt;
  ++context.retries;
  ++context.retries_reported;
  std::string r = std::to_string(context.retries_reported), m = std::to_string(kMaxStreamRetries);
  dovek_log::warn("dovek_core::session::stream_loop", "retrying chat request before its first model event",
                  {{"retry", r}, {"max_retries", m}, {"error", error.to_string()}});
  if (context.announce) context.announce(context.retries_reported, kMaxStreamRetries);
  // The wait grows with the shared counter, not the announced one: if the turn had already used 2
  // retries, the first stream retry is announced as 1 but waits about 800 ms.
  return dovek_async::backoff::exponential(kStreamRetryBase, context.retries);
}

uint64_t reported_input_tokens(const gateway::wire::UsageWire& usage) {
  // The comparison keeps the unsigned subtraction from wrapping: total 0 with completion 2 derives
  // 0, and the prompt count stands.
  uint64_t derived = usage.total_tokens > usage.completion_tokens ? usage.total_tokens - usage.completion_tokens : 0;
  return std::max(usage.prompt_tokens, derived);
}

uint64_t account_usage(ChatSession& session, const gateway::wire::UsageWire& usage, uint64_t estimated) {
  uint64_t input = reported_input_tokens(usage);
  std::string i = std::to_string(input), e = std::to_string(estimated), p = std::to_string(usage.prompt_tokens),
              c = std::to_string(usage.completion_tokens),
              cw = std::to_string(usage.cache_creation_input_tokens.value_or(0)),
              cr = std::to_string(usage.cache_read_input_tokens.value_or(0));
  dovek_log::emit(dovek_log::Level::Info, "dovek_core::session::stream_loop", "turn usage",
                  {{"input_tokens", i},
                   {"estimated_input_tokens", e},
                   {"prompt_tokens", p},
                   {"completion_tokens", c},
                   {"cache_creation_input_tokens", cw},
                   {"cache_read_input_tokens", cr}});
  session.count_wire_usage(usage);
  // Input 1200 against an estimate of 1000 stores (1200, 1000); a zero estimate or a lower count
  // leaves the earlier pair.
  if (estimated != 0 && input > estimated) session.context_budget.calibration = std::pair(input, estimated);
  return input;
}

}  // namespace dovek_core::session::stream_retry
