/*
 * Measures each phase from the previous mark to now, holding results in pending_ until mark_ready
 * and logging directly from then on. The phase names are held as views, so their text must stay
 * alive until mark_ready has run.
 */
#include "velmora-program/startup_timing.h"

#include <string>

#include "log/log.h"

namespace velmora_program::startup_timing {

namespace {
constexpr std::string_view kTarget = "velmora::cmd::startup_timing";

uint64_t whole_ms(Clock::duration d) {
  // A negative duration would wrap to a huge number in the unsigned cast. Fractions are cut, so
  // 1.9 ms gives 1.
  if (d < Clock::duration::zero()) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

void StartupTiming::phase(std::string_view name) {
  Clock::time_point now = Clock::now();
  Clock::duration d = now > last_mark_ ? now - last_mark_ : Clock::duration::zero();
  last_mark_ = now;
  if (ready_) record_phase(started_at_, name, d);
  else pending_.emplace_back(name, d);
}

void StartupTiming::mark_ready() {
  ready_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& [name, d] : pending) record_phase(started_at_, name, d);
}

void record_phase(Clock::time_point started_at, std::string_view name, Clock::duration duration) {
  if (!dovek_log::enabled(dovek_log::Level::Debug, kTarget)) return;
  std::string duration_ms = std::to_string(whole_ms(duration));
  // Taken when the record is written: a phase held in memory and written 200 ms after the start
  // shows a total of 200.
  std::string total_ms = std::to_string(whole_ms(Clock::now() - started_at));
  dovek_log::debug(kTarget, "interactive startup phase",
                   {{"phase", name}, {"duration_ms", duration_ms}, {"total_ms", total_ms}});
}

}  // namespace velmora_program::startup_timing
