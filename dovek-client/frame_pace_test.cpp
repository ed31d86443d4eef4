#include "dovek-client/frame_pace.h"

#include <gtest/gtest.h>

#include <optional>

namespace dovek_client::frame_pace {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When the daemon's notifications are read next, for frames at given times around now.
TEST(FramePace, NotificationsAreReadJustBeforeTheFrameThatShowsThem) {
  const auto now = Clock::now();
  struct Case {
    const char* name;
    std::optional<Clock::duration> frame;  // from now; none: no stream drawn
    Clock::duration interval;              // from that frame to the next
    Clock::duration read;                  // from now
  };
  const Case cases[] = {
      {"no stream drawn", std::nullopt, kFrameInterval, 0ms},
      {"a frame ahead", 10ms, kFrameInterval, 8ms},
      {"read for the frame already", 1ms, kFrameInterval, 15ms},
      {"the frame is late", -5ms, kFrameInterval, 9ms},
      {"the frame long past", -40ms, kFrameInterval, 0ms},
      {"a flood's frame soon", 30ms, kFloodInterval, 28ms},
      {"a flood's frame far ahead: the socket is read meanwhile", 150ms, kFloodInterval, kLongestReadPause},
      {"read for a flood's frame already", 1ms, kFloodInterval, kLongestReadPause},
      {"a flood's frame long past", -300ms, kFloodInterval, 0ms},
  };
  for (const auto& c : cases) {
    set_next_frame(c.frame ? now + *c.frame : Clock::time_point{}, c.interval);
    EXPECT_EQ(read_at(now) - now, c.read) << c.name;
  }
  set_next_frame({});
}

// Frames drawn one after another: the rows each scrolled in, since the one before, set the time
// to the next.
TEST(FramePace, AStreamThatScrollsMoreThanARowAFrameIsDrawnLessOften) {
  struct Step {
    const char* name;
    Clock::duration since;  // after the step before
    uint64_t rows;          // scrolled in so far
    Clock::duration next;   // to the frame after this one
  };
  const Step steps[] = {
      {"the first frame", 1s, 0, kFrameInterval},
      {"ten rows in a frame interval", kFrameInterval, 10, kFloodInterval},
      {"a flood's rows go on", kFloodInterval, 130, kFloodInterval},
      {"a few rows in a long frame", kFloodInterval, 135, kFrameInterval},
      {"one row a frame interval", kFrameInterval, 136, kFrameInterval},
      {"two rows a frame interval", kFrameInterval, 138, kFloodInterval},
      {"no row", kFloodInterval, 138, kFrameInterval},
      {"a count that went back: another screen", kFrameInterval, 3, kFrameInterval},
  };
  auto at = Clock::now();
  for (const auto& s : steps) {
    at += s.since;
    EXPECT_EQ(drawn(at, s.rows) - at, s.next) << s.name;
    // The reader reads for the frame that was set.
    EXPECT_EQ(read_at(at) - at, std::min<Clock::duration>(s.next - kReadLead, kLongestReadPause)) << s.name;
  }
  set_next_frame({});
}

}  // namespace
}  // namespace dovek_client::frame_pace
