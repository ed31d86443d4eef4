#pragma once

// After a resize the committed transcript is repainted at the new width, once the size has
// stopped changing: every size change restarts a short timer, and only the last timer asks for
// the repaint, so a window being dragged repaints once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "dovek-chat/app/event.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_chat::app::drawing::resize_reflow {

inline constexpr std::chrono::milliseconds kReflowDebounce{75};

// A started one-shot timer; aborting it before it fires means it never fires.
class TimerTask {
 public:
  virtual ~TimerTask() = default;
  virtual void abort() = 0;
};

// Starts timers: the runtime's in the program, a fake clock in tests.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::unique_ptr<TimerTask> start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
};

// Timers as tasks of the asynchronous runtime: each sleeps, then calls its function on its strand.
class RuntimeTimers final : public Timers {
 public:
  explicit RuntimeTimers(dovek_async::Executor ex);
  ~RuntimeTimers() override;
  std::unique_ptr<TimerTask> start(std::chrono::milliseconds delay, std::function<void()> fire) override;

 private:
  std::unique_ptr<dovek_async::Executor> ex_;
};

struct ResizeReflowState {
  bool reflow_pending = false;
  uint64_t pending_generation = 0;
  uint64_t generation = 0;
  std::unique_ptr<TimerTask> timer_task;

  ResizeReflowState() = default;
  ResizeReflowState(const ResizeReflowState&) = delete;
  ResizeReflowState& operator=(const ResizeReflowState&) = delete;
  // A timer still running is aborted.
  ~ResizeReflowState();

  // Aborts and drops the timer, and no repaint is wanted any more; the counters stay.
  void clear();
};

// A size change: the running timer is aborted and a new one started, whose event carries the
// new generation.
void schedule_resize_reflow(ResizeReflowState& state, Timers& timers, const event::AppEventSender& events);

// The receiving side of a repaint event: true when it is the one wanted (a repaint is pending and
// the generation is the pending one); the state is then idle again. Older events give false.
bool take_repaint(ResizeReflowState& state, const event::TranscriptRepaint& repaint);

inline constexpr size_t kReflowLineLimit = 1000;
inline constexpr std::string_view kEarlierMessagesNotice =
    "Earlier messages are available \u2014 press Ctrl-T to view the full transcript";

// The transcript lines to write again after a resize: all of them up to 1000; beyond that the
// notice and the last 999, the cut moved past a tool-output block it would split.
std::vector<dovek_tui::custom_terminal::buffer::Line> resize_reflow_lines(
    const std::vector<dovek_tui::custom_terminal::buffer::Line>& lines);

}  // namespace dovek_chat::app::drawing::resize_reflow
