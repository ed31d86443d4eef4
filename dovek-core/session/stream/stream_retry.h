#pragma once

// Parts of a turn's model round that stand alone: whether a stream that failed before its first
// event is tried again (with its back-off), and what a usage report teaches the session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "dovek-core/error.h"
#include "dovek-core/gateway/wire.h"
#include "execution-contracts/cancel.h"

namespace dovek_core::session {
class ChatSession;
}  // namespace dovek_core::session

namespace dovek_core::session::stream_retry {

inline constexpr uint32_t kMaxStreamRetries = 5;
inline constexpr std::chrono::milliseconds kStreamRetryBase{200};

// A gateway 5xx, a stream cut before its completion marker, or a timeout, connection, send or
// body-read failure of the transport.
bool is_retryable_stream_error(const DovekError& error);

struct RetryContext {
  uint32_t& retries;           // the turn's shared allowance
  uint32_t& retries_reported;  // stream retries announced so far
  bool standard_speed = true;  // the session's requested speed is standard
  // Called with the retry number and the maximum before the wait.
  std::function<void(uint32_t retry, uint32_t max_retries)> announce;
};

// No retry (none) at another speed, after any event of the failed stream, for other errors, or
// once the allowance reached 5. Otherwise counts, announces and gives the wait before the retry,
// 200 ms × 2^(counter−1) ±10 %: the caller waits it, watching the turn's cancellation, and
// retries unless that came first.
std::optional<std::chrono::milliseconds> retry_before_first_event(const DovekError& error, bool received_any_event,
                                                                  RetryContext& context);

// Input tokens of a usage report: max(prompt, total − completion).
uint64_t reported_input_tokens(const gateway::wire::UsageWire& usage);

// Counts the report on the session (its usage record is the caller's to write) and raises its
// estimate correction when the gateway counted more than `estimated` (never lowers it). Returns
// the input tokens.
uint64_t account_usage(ChatSession& session, const gateway::wire::UsageWire& usage, uint64_t estimated);

}  // namespace dovek_core::session::stream_retry
