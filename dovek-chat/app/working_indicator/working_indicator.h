#pragma once

// The status row shown while the interface waits for something (a turn, opening a side
// conversation): a spinner, the word "Working" with a light sweeping across it, the elapsed time
// with the interrupt hint, and a dim detail. It never outlives what started it: dropping it
// finishes it, which also aborts the task that wakes the interface to animate it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_env {
class Environment;
}

namespace dovek_chat::app::working_indicator {

using Duration = std::chrono::steady_clock::duration;

// "59s", "1m 00s", "1h 02m 05s".
std::string fmt_elapsed_compact(uint64_t seconds);

// Whether VELMORA_REDUCED_MOTION asks for no animation (set and not empty).
bool reduced_motion(const dovek_env::Environment& env);

// What the ticker reads the time from and sleeps on; a test passes a clock it moves itself.
struct TickClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<dovek_async::Async<void>(std::chrono::steady_clock::time_point)> sleep_until;
};
TickClock steady_tick_clock();

// Sends the wake event at once and then every `period` until the channel closes. A tick that
// comes a period or more late is sent once and the next is due a period after it.
dovek_async::Async<void> wake_ticker(event::AppEventSender events, Duration period, TickClock clock);

class WorkingIndicator {
 public:
  // Stops the task that animates it (its abort).
  using AbortAnimation = std::function<void()>;

  explicit WorkingIndicator(bool animate = true) : animate_(animate) {}
  WorkingIndicator(const WorkingIndicator&) = delete;
  WorkingIndicator& operator=(const WorkingIndicator&) = delete;
  ~WorkingIndicator() { finish(); }

  // Starts with a detail text and the task that animates it. A running one is finished first.
  void start(std::string detail, AbortAnimation animation);

  // Starts a turn's run: label "Working", the clock from zero, and a ticker on `ex` that sends
  // the wake event every 90 ms (every second without animation) until the channel closes.
  void start(dovek_async::Executor ex, event::AppEventSender events);

  // Freezes the clock (and the spinner); the row is still drawn.
  void pause();
  // Starts the frozen clock again.
  void resume();
  // Counts time the same work ran before this start (a turn taken up again).
  void credit(Duration earlier) { accumulated_ += earlier; }

  // Stops it: not running, detail and clock cleared, the ticker aborted and released.
  void finish();

  // Keeps only a detail with something besides white space.
  void set_details(std::optional<std::string> details);
  void set_label(std::string label) { label_ = std::move(label); }

  bool running() const { return running_; }
  bool animate() const { return animate_; }
  bool clock_running() const { return started_at_.has_value(); }
  const std::string& label() const { return label_; }
  const std::optional<std::string>& detail() const { return detail_; }
  // The time run so far; none while not running.
  std::optional<Duration> elapsed() const;
  Duration elapsed_at(std::chrono::steady_clock::time_point now) const;

  // The row for a width after `elapsed` (empty when not running or for width 0).
  dovek_tui::custom_terminal::buffer::Line line(uint16_t width, Duration elapsed) const;
  // Draws the row on the area's first row.
  void render(const dovek_tui::custom_terminal::buffer::Rect& area,
              dovek_tui::custom_terminal::buffer::Buffer& buffer) const;

 private:
  // Without animation the row changes only with the second: the frames of one second draw the
  // row made for the first.
  struct Made {
    uint16_t width = 0;
    bool light = false;
    uint64_t seconds = 0;
    std::string label;
    std::optional<std::string> detail;
    dovek_tui::custom_terminal::buffer::Line line;
  };
  const dovek_tui::custom_terminal::buffer::Line& row(uint16_t width, Duration elapsed) const;
  dovek_tui::custom_terminal::buffer::Line make_line(uint16_t width, Duration elapsed) const;
  mutable std::optional<Made> made_;

  bool animate_ = true;
  bool running_ = false;
  std::string label_ = "Working";
  std::optional<std::string> detail_;
  Duration accumulated_{};
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  AbortAnimation animation_;
};

}  // namespace dovek_chat::app::working_indicator
