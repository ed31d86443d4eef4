#pragma once

// Measurements of a failed model stream, kept in the transcript.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dovek-core/error.h"

namespace dovek_core::session::stream_failure {

struct StreamDiagnostic {
  std::string_view code;  // "provider_stream_idle", "tool_input_limit" or "provider_error"
  uint64_t elapsed_ms = 0;
  uint64_t idle_ms = 0;
  uint64_t argument_fragments = 0;
  uint64_t pending_calls = 0;
  uint64_t pending_bytes = 0;

  // Nothing for errors that are not stream failures.
  static std::optional<StreamDiagnostic> capture(const DovekError& error, std::chrono::steady_clock::time_point started,
                                                 std::chrono::steady_clock::time_point last_event,
                                                 uint64_t argument_fragments, uint64_t pending_calls,
                                                 uint64_t pending_bytes);

  friend bool operator==(const StreamDiagnostic&, const StreamDiagnostic&) = default;
};

// The failure class of an error, if it is a stream failure.
std::optional<std::string_view> failure_code(const DovekError& error);

}  // namespace dovek_core::session::stream_failure
