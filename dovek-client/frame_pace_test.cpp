#include "dovek-client/frame_pace.h"

#include <gtest/gtest.h>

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
    Clock::duration read;                  // from now
  };
  const Case cases[] = {
      {"no stream drawn", std::nullopt, 0ms},    {"a frame ahead", 10ms, 8ms},
      {"read for the frame already", 1ms, 15ms}, {"the frame is late", -5ms, 9ms},
      {"the frame long past", -40ms, 0ms},
  };
  for (const auto& c : cases) {
    set_next_frame(c.frame ? now + *c.frame : Clock::time_point{});
    EXPECT_EQ(read_at(now) - now, c.read) << c.name;
  }
  set_next_frame({});
}

}  // namespace
}  // namespace dovek_client::frame_pace
