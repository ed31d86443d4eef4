#include "dovek-client/frame_pace.h"

#include <algorithm>
#include <atomic>

namespace dovek_client::frame_pace {

namespace {

using Clock = std::chrono::steady_clock;

// The next frame's time since the clock's epoch; zero: none is due.
std::atomic<Clock::rep> next_frame{0};
// The time from the next frame to the one after it.
std::atomic<Clock::rep> interval{Clock::duration(kFrameInterval).count()};
// The last frame drawn, and the scrolled rows counted then: only the drawing loop touches them.
Clock::time_point last_drawn{};
uint64_t last_rows = 0;

}  // namespace

void set_next_frame(Clock::time_point at, Clock::duration gap) {
  interval.store(gap.count(), std::memory_order_relaxed);
  next_frame.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::time_point drawn(Clock::time_point now, uint64_t rows) {
  // A count that went back belongs to another screen: nothing scrolled on this one yet.
  const uint64_t scrolled = rows >= last_rows ? rows - last_rows : 0;
  const Clock::duration since = now - last_drawn;
  last_drawn = now;
  last_rows = rows;
  // Bounded, so that the product cannot overflow: a million rows is a flood in any frame.
  const auto count = static_cast<Clock::rep>(std::min<uint64_t>(scrolled, 1 << 20));
  const bool flood = since < Clock::duration(kFrameInterval) * count;
  const Clock::duration gap = flood ? Clock::duration(kFloodInterval) : Clock::duration(kFrameInterval);
  set_next_frame(now + gap, gap);
  return now + gap;
}

Clock::time_point read_at(Clock::time_point now) {
  const Clock::rep at = next_frame.load(std::memory_order_relaxed);
  if (at == 0) return now;
  const Clock::duration gap(interval.load(std::memory_order_relaxed));
  const Clock::time_point frame{Clock::duration(at)};
  // A frame long past: the loop no longer draws at its pace (a dialog, the end of the stream).
  if (frame + gap < now) return now;
  // Read for this frame already: the next one is read for a frame later.
  Clock::time_point read = frame - kReadLead;
  if (read <= now) read += gap;
  return std::min(read, now + kLongestReadPause);
}

}  // namespace dovek_client::frame_pace
