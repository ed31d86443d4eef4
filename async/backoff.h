#pragma once

// The waits between attempts, one home for each curve the program uses: the gateway's
// exponential one with jitter, the relay's doubling one with a ceiling, and the daemon link's
// linear one.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dovek_async::backoff {

// base × 2^(attempt−1) (attempt 0 and 1 alike, the multiplier saturating at 2^32−1), times a
// uniform jitter of 90 to 110 percent; saturates rather than overflows.
std::chrono::milliseconds exponential(std::chrono::nanoseconds base, uint32_t attempt);
// The same with a given jitter percentage (90 to 110), for tests.
std::chrono::milliseconds exponential_with_jitter(std::chrono::nanoseconds base, uint32_t attempt, uint32_t jitter);

// Waits from `first` on, each twice the last, at most `most`.
class Doubling {
 public:
  constexpr Doubling(std::chrono::seconds first, std::chrono::seconds most) : next_(first), most_(most) {}
  // The wait to use now; the next one doubles.
  std::chrono::seconds take();

 private:
  std::chrono::seconds next_;
  std::chrono::seconds most_;
};

// `step` × `n`, with `n` counted at most 2^32−1.
std::chrono::milliseconds linear(std::chrono::milliseconds step, size_t n);

}  // namespace dovek_async::backoff
