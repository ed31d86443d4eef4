#pragma once

// How often a gateway call is tried and from which wait on; the waits themselves are
// async/backoff.h's exponential curve.

#include <chrono>
#include <cstdint>

namespace dovek_core::retry {

struct RetryPolicy {
  std::chrono::nanoseconds base = std::chrono::milliseconds(200);
  uint32_t max_attempts = 1;  // the first attempt included
};

}  // namespace dovek_core::retry
