#pragma once

// What the supervisor runs while remote control is on: one host's serve loop for the settings it
// was made for, and the signal that asks it to end.

#include <atomic>
#include <expected>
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

class Host {
 public:
  virtual ~Host() = default;
  // Keeps this machine served at the relay, publishing its progress on `status`, until `stop`
  // fires (success) or a failure that is not retried ends it.
  [[nodiscard]] virtual dovek_async::Async<std::expected<void, Error>> serve(status::StatusSender status,
                                                                             StopSignal stop) = 0;
};

}  // namespace dovek_remote::host
