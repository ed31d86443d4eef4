/*
 * Describes a broken model stream by a stable code, its timings and the state of the pending tool
 * calls. capture asks failure_code first and gives a diagnostic only for errors that have a code;
 * the counts are the caller's and go in unchanged.
 */
#include "dovek-core/session/stream/stream_failure.h"

#include <limits>

namespace dovek_core::session::stream_failure {

namespace {

uint64_t whole_ms_since(std::chrono::steady_clock::time_point instant) {
  auto now = std::chrono::steady_clock::now();
  // An instant at or after now gives 0, which also keeps the cast to unsigned from turning a
  // negative time into a huge one.
  if (instant >= now) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - instant).count();
  auto value = static_cast<uint64_t>(ns);
  // Part milliseconds are cut off, not rounded: 2'345'678'901 ns gives 2000 + 345 = 2345, and
  // 999'999 ns gives 0.
  return (value / 1'000'000'000) * 1000 + (value % 1'000'000'000) / 1'000'000;
}

}  // namespace

std::optional<std::string_view> failure_code(const DovekError& error) {
  if (const auto* e = error.get<DovekError::ModelStream>()) {
    switch (e->kind) {
      case error::ModelStreamFailure::Idle:
        return "provider_stream_idle";
      case error::ModelStreamFailure::InputLimit:
        return "tool_input_limit";
      case error::ModelStreamFailure::Provider:
        return "provider_error";
    }
  }
  if (error.is<DovekError::StreamInterrupted>()) return "provider_error";
  if (error.is<DovekError::StreamIdleTimeout>()) return "provider_stream_idle";
  // Errors that are not stream failures, such as an Api error, have no code, and so capture
  // returns nothing for them.
  return std::nullopt;
}

std::optional<StreamDiagnostic> StreamDiagnostic::capture(const DovekError& error,
                                                          std::chrono::steady_clock::time_point started,
                                                          std::chrono::steady_clock::time_point last_event,
                                                          uint64_t argument_fragments, uint64_t pending_calls,
                                                          uint64_t pending_bytes) {
  auto code = failure_code(error);
  if (!code) return std::nullopt;
  // Each of the two durations reads the clock for itself, so they may differ by a moment even when
  // started and last_event are equal.
  return StreamDiagnostic{.code = *code,
                          .elapsed_ms = whole_ms_since(started),
                          .idle_ms = whole_ms_since(last_event),
                          .argument_fragments = argument_fragments,
                          .pending_calls = pending_calls,
                          .pending_bytes = pending_bytes};
}

}  // namespace dovek_core::session::stream_failure
