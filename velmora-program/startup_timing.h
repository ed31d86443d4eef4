#pragma once

// Start-up measured phase by phase. Phases close long before logging exists, so they are held in
// memory until logging is ready and written then, in order.

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_program::startup_timing {

using Clock = std::chrono::steady_clock;

class StartupTiming {
 public:
  explicit StartupTiming(Clock::time_point started_at) : started_at_(started_at), last_mark_(started_at) {}

  // Closes the phase that began where the previous one ended.
  void phase(std::string_view name);
  // Switches to writing phases as they close and writes every pending one.
  void mark_ready();

  Clock::time_point started_at() const { return started_at_; }
  bool ready() const { return ready_; }
  const std::vector<std::pair<std::string_view, Clock::duration>>& pending() const { return pending_; }

 private:
  std::vector<std::pair<std::string_view, Clock::duration>> pending_;
  Clock::time_point started_at_;
  Clock::time_point last_mark_;
  bool ready_ = false;
};

// Writes one phase record (debug, target velmora::cmd::startup_timing) when such records pass
// the log filter; otherwise costs one level check.
void record_phase(Clock::time_point started_at, std::string_view name, Clock::duration duration);

}  // namespace velmora_program::startup_timing
