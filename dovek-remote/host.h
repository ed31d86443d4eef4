#pragma once

// What the supervisor runs while remote control is on: one host's serve loop for the settings it
// was made for, and the signal that asks it to end.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "async/fwd.h"
#include "dovek-remote/error.h"
#include "dovek-remote/status.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_remote::host {

// A one-shot signal; copies share it. Firing it twice is firing it once.
class StopSignal {
 public:
  StopSignal();
  void fire() const;
  bool fired() const;
  // Completes once it has fired.
  [[nodiscard]] dovek_async::Async<void> wait() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

// The wait between attempts: 1 s first, doubled after each wait up to 30 s.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{1};
  static constexpr std::chrono::seconds kMost{30};
  // The wait to use now; the next one doubles.
  std::chrono::seconds take();

 private:
  std::chrono::seconds next_ = kFirst;
};

// How a wait is waited; tests pass one that records the waits instead of sleeping.
using Sleep = std::function<dovek_async::Async<void>(std::chrono::steady_clock::duration)>;
[[nodiscard]] Sleep real_sleep();

enum class Retry : uint8_t { Waited, Stopped };

// For an unreachable relay (Unavailable): logs, then waits the back-off's next wait unless
// `stop` fires first. Any other error comes straight back.
[[nodiscard]] dovek_async::Async<std::expected<Retry, Error>> wait_to_retry(Error error, Backoff& backoff,
                                                                            StopSignal stop, Sleep sleep);

class Host {
 public:
  virtual ~Host() = default;
  // Keeps this machine served at the relay, publishing its progress on `status`, until `stop`
  // fires (success) or a failure that is not retried ends it.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, Error>> serve(status::StatusSender status,
                                                                             StopSignal stop) = 0;
};

}  // namespace dovek_remote::host
