#pragma once

// The spinner shown while the interface waits for something (opening a side conversation, a
// turn). It never outlives what started it: dropping it finishes it, which also aborts the task
// that animates it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace dovek_tui::working_indicator {

class WorkingIndicator {
 public:
  // Stops the animation task it was given (its abort).
  using AbortAnimation = std::function<void()>;

  WorkingIndicator() = default;
  WorkingIndicator(const WorkingIndicator&) = delete;
  WorkingIndicator& operator=(const WorkingIndicator&) = delete;
  ~WorkingIndicator() { finish(); }

  // Starts the indicator with its detail text and the task that animates it. A running one is
  // finished first.
  void start(std::string detail, AbortAnimation animation);

  // Stops it: no longer running, detail and elapsed-time bookkeeping cleared, animation task
  // aborted and its handle released.
  void finish();

  bool running() const { return running_; }
  const std::optional<std::string>& detail() const { return detail_; }
  std::optional<std::chrono::steady_clock::duration> elapsed() const;

 private:
  bool running_ = false;
  std::optional<std::string> detail_;
  std::optional<std::chrono::steady_clock::time_point> started_at_;
  AbortAnimation animation_;
};

}  // namespace dovek_tui::working_indicator
