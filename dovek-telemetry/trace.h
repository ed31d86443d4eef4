#pragma once

// The identity of one span, as it travels between tasks and into outgoing requests.

#include <array>
#include <cstdint>
#include <string>

namespace dovek_telemetry {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;  // bit 0: sampled
  bool remote = false;
  std::string trace_state;

  // Both ids non-zero.
  bool is_valid() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

}  // namespace dovek_telemetry
