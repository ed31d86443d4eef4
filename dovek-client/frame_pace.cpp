#include "dovek-client/frame_pace.h"

#include <atomic>

namespace dovek_client::frame_pace {

namespace {

using Clock = std::chrono::steady_clock;

// The next frame's time since the clock's epoch; zero: none is due.
std::atomic<Clock::rep> next_frame{0};

}  // namespace

void set_next_frame(Clock::time_point at) {
  next_frame.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

Clock::time_point read_at(Clock::time_point now) {
  const Clock::rep at = next_frame.load(std::memory_order_relaxed);
  if (at == 0) return now;
  const Clock::time_point frame{Clock::duration(at)};
  // A frame long past: the loop no longer draws at its pace (a dialog, the end of the stream).
  if (frame + kFrameInterval < now) return now;
  // Read for this frame already: the next one is read for a frame later.
  Clock::time_point read = frame - kReadLead;
  if (read <= now) read += kFrameInterval;
  return read;
}

}  // namespace dovek_client::frame_pace
