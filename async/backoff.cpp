#include "async/backoff.h"

#include <algorithm>
#include <limits>
#include <random>

namespace dovek_async::backoff {

namespace {

// 90 to 110 inclusive, unbiased: draws in the uneven remainder of 2^32 / 21 are redrawn.
uint32_t jitter_percent() {
  thread_local std::mt19937 rng{std::random_device{}()};
  constexpr uint64_t kSpan = 21;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % kSpan);
  for (;;) {
    uint64_t draw = rng();
    if (draw < kLimit) return static_cast<uint32_t>(90 + draw % kSpan);
  }
}

}  // namespace

std::chrono::milliseconds exponential_with_jitter(std::chrono::nanoseconds base, uint32_t attempt, uint32_t jitter) {
  uint64_t multiplier = 1;
  if (attempt >= 2) multiplier = attempt - 1 >= 32 ? 4'294'967'295u : (uint64_t{1} << (attempt - 1));
  if (multiplier > 4'294'967'295u) multiplier = 4'294'967'295u;
  auto ns = base.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(base.count());
  uint64_t b = (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
  unsigned __int128 delay = static_cast<unsigned __int128>(b) * multiplier * jitter / 100;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  uint64_t ms = delay > kMax ? kMax : static_cast<uint64_t>(delay);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

std::chrono::milliseconds exponential(std::chrono::nanoseconds base, uint32_t attempt) {
  return exponential_with_jitter(base, attempt, jitter_percent());
}

std::chrono::seconds Doubling::take() {
  const auto now = next_;
  next_ = std::min(next_ * 2, most_);
  return now;
}

std::chrono::milliseconds linear(std::chrono::milliseconds step, size_t n) {
  const uint32_t counted =
      n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
  return step * static_cast<int64_t>(counted);
}

}  // namespace dovek_async::backoff
