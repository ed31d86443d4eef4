/*
 * Collapses a burst of size changes into one repaint request and picks the lines that repaint
 * writes. Scheduling stamps each timer with a new generation, the timer sends that number through
 * the event channel, and take_repaint accepts it only while it is still the pending one. Aborting
 * the old timer would not be enough alone, because its event may already be queued.
 */
#include "dovek-chat/app/drawing/resize_reflow.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-tui/tool_cell/output.h"

namespace dovek_chat::app::drawing::resize_reflow {

namespace {

// Dropping the handle aborts the task too, so the timer can run no longer than its owner keeps
// this object.
class RuntimeTimerTask final : public TimerTask {
 public:
  explicit RuntimeTimerTask(dovek_async::TaskHandle<void> task) : task_(std::move(task)) {}
  ~RuntimeTimerTask() override { task_.abort(); }
  void abort() override { task_.abort(); }

 private:
  dovek_async::TaskHandle<void> task_;
};

// Both parameters are taken by value so that they live in the coroutine frame, which outlasts the
// call to start().
dovek_async::Async<void> fire_after(std::chrono::milliseconds delay, std::function<void()> fire) {
  co_await dovek_async::sleep_for(delay);
  fire();
}

}  // namespace

RuntimeTimers::RuntimeTimers(dovek_async::Executor ex) : ex_(std::make_unique<dovek_async::Executor>(std::move(ex))) {}

RuntimeTimers::~RuntimeTimers() = default;

std::unique_ptr<TimerTask> RuntimeTimers::start(std::chrono::milliseconds delay, std::function<void()> fire) {
  return std::make_unique<RuntimeTimerTask>(dovek_async::spawn(*ex_, fire_after(delay, std::move(fire))));
}

ResizeReflowState::~ResizeReflowState() {
  if (timer_task) timer_task->abort();
}

void ResizeReflowState::clear() {
  if (auto task = std::move(timer_task)) task->abort();
  reflow_pending = false;
}

void schedule_resize_reflow(ResizeReflowState& state, Timers& timers, const event::AppEventSender& events) {
  if (auto task = std::move(state.timer_task)) task->abort();
  state.generation += 1;
  state.reflow_pending = true;
  state.pending_generation = state.generation;
  // A copy, since the lambda must send this round's number even after state.generation has moved
  // on.
  uint64_t generation = state.generation;
  // A send to a closed channel is of no concern: nobody is left to repaint.
  state.timer_task = timers.start(
      kReflowDebounce, [events, generation] { (void)events.send(event::TranscriptRepaint{.generation = generation}); });
}

bool take_repaint(ResizeReflowState& state, const event::TranscriptRepaint& repaint) {
  if (!state.reflow_pending || repaint.generation != state.pending_generation) return false;
  state.reflow_pending = false;
  state.timer_task.reset();
  return true;
}

std::vector<dovek_tui::custom_terminal::buffer::Line> resize_reflow_lines(
    const std::vector<dovek_tui::custom_terminal::buffer::Line>& lines) {
  using dovek_tui::custom_terminal::buffer::Line;
  if (lines.size() <= kReflowLineLimit) return lines;
  // One place goes to the notice: 1200 lines give a cut at 201 and keep 999. If a block of 5 lines
  // starts at 199, the walk back finds it and the cut moves to 204, so 996 stay.
  size_t cut = lines.size() - (kReflowLineLimit - 1);
  // A block's first line at or before the cut whose block reaches past it: skip to its end.
  auto indented = [&](size_t i) {
    const auto& spans = lines[i].spans;
    return !spans.empty() && (spans[0].text == "  \u2514 " || spans[0].text == "    ");
  };
  if (indented(cut)) {
    size_t start = cut;
    while (start > 0 && dovek_tui::tool_cell::output::output_block_len(lines, start) == 0 && indented(start)) --start;
    size_t len = dovek_tui::tool_cell::output::output_block_len(lines, start);
    if (len > 0 && start + len > cut) cut = start + len;
  }
  std::vector<Line> out;
  out.reserve(lines.size() - cut + 1);
  out.push_back(Line::raw(kEarlierMessagesNotice));
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(cut), lines.end());
  return out;
}

}  // namespace dovek_chat::app::drawing::resize_reflow
