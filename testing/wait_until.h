#pragma once

// Waiting in a test for what another thread or process does: the condition is checked again and
// again until it holds or the time limit passes. A fixed sleep instead is too short on a loaded
// machine and longer than needed everywhere else.

#include <chrono>
#include <thread>

namespace dovek_testing {

// Whether `done` held within `limit`, checked every `every` (and once more after the limit, so
// that the last pause still counts).
template <class Done>
[[nodiscard]] bool wait_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                              std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace dovek_testing
