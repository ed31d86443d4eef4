#pragma once

// Delays between attempts of a gateway call.

#include <chrono>
#include <cstdint>

namespace dovek_core::retry {

struct RetryPolicy {
  std::chrono::nanoseconds base = std::chrono::milliseconds(200);
  uint32_t max_attempts = 1;  // the first attempt included
};

// base × 2^(attempt−1) (attempt 0 and 1 alike, the multiplier saturating at 2^32−1), times a
// uniform jitter of 90 to 110 percent; saturates rather than overflows.
std::chrono::milliseconds backoff(std::chrono::nanoseconds base, uint32_t attempt);

// The same with a given jitter percentage (90 to 110), for tests.
std::chrono::milliseconds backoff_with_jitter(std::chrono::nanoseconds base, uint32_t attempt, uint32_t jitter);

}  // namespace dovek_core::retry
