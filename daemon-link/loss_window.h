#pragma once

// The chat's record of lost daemon connections: a daemon lost three times within a minute is
// given up until the oldest loss is a minute old.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace dovek_daemon_link {

class LossWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // Records a loss now; the number of recent losses, this one included.
  size_t record_loss() { return record_loss_at(Clock::now()); }
  // Whether more than two recent losses are recorded. Records nothing.
  bool is_unsteady() { return is_unsteady_at(Clock::now()); }

  // The same at a given instant of the clock.
  size_t record_loss_at(Clock::time_point now);
  bool is_unsteady_at(Clock::time_point now);

 private:
  // Drops the entries 60 whole seconds old or older; mu_ is held.
  void expire(Clock::time_point now);

  std::mutex mu_;
  std::deque<Clock::time_point> losses_;  // guarded by mu_, oldest first
};

}  // namespace dovek_daemon_link
