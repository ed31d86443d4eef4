/*
 * Checks the debounce mostly on a fake clock, so the expected times are exact to the millisecond.
 * Harness plays both ends: resize() schedules, and run() moves the clock, drains the channel and
 * lets take_repaint decide which events count. One test feeds take_repaint hand-made events, and
 * the last goes through the real runtime and waits for a real timer.
 */
#include "dovek-chat/app/drawing/resize_reflow.h"

#include <gtest/gtest.h>

#include <vector>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_chat::app::drawing {

namespace {

using namespace dovek_chat::app::drawing::resize_reflow;
using dovek_chat::app::event::TranscriptRepaint;
using std::chrono::milliseconds;

// A clock that moves only when told: timers fire, in order, as it passes their deadlines.
class FakeTimers final : public Timers {
 public:
  struct Entry {
    milliseconds due;
    std::function<void()> fire;
    bool aborted = false;
  };
  // Unlike RuntimeTimerTask, dropping this handle does not stop the timer; only abort() does. The
  // entry is shared with the clock's list, so it stays valid after the handle is gone.
  class Task final : public TimerTask {
   public:
    explicit Task(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    void abort() override { entry_->aborted = true; }

   private:
    std::shared_ptr<Entry> entry_;
  };

  std::unique_ptr<TimerTask> start(milliseconds delay, std::function<void()> fire) override {
    auto e = std::make_shared<Entry>(Entry{.due = now + delay, .fire = std::move(fire)});
    entries.push_back(e);
    return std::make_unique<Task>(e);
  }

  void advance(milliseconds by) {
    now += by;
    // Emptying the function before calling it makes each entry fire once, however often the clock
    // moves on. A callback must not start a timer here: growing the list would invalidate this
    // loop's iterators.
    for (auto& e : entries)
      if (!e->aborted && e->fire && e->due <= now) std::exchange(e->fire, nullptr)();
  }

  milliseconds now{0};
  std::vector<std::shared_ptr<Entry>> entries;
};

// The repaints the receiving side would run, with the clock's time of each.
struct Harness {
  FakeTimers timers;
  std::pair<dovek_chat::app::event::AppEventSender, dovek_chat::app::event::AppEventReceiver> ch =
      dovek_chat::app::event::channel();
  ResizeReflowState state;
  std::vector<std::pair<milliseconds, uint64_t>> repaints;

  void resize() { schedule_resize_reflow(state, timers, ch.first); }
  void run(milliseconds by) {
    // Steps of one millisecond give each repaint the time its timer was due; a single large step
    // would stamp them all with the end time.
    for (milliseconds step{0}; step < by; step += milliseconds{1}) {
      timers.advance(milliseconds{1});
      while (auto e = ch.second.try_recv())
        if (auto* r = std::get_if<TranscriptRepaint>(&*e); r && take_repaint(state, *r))
          repaints.emplace_back(timers.now, r->generation);
    }
  }
};

TEST(ResizeReflow, DragSequencesGiveOneRepaintEach) {
  struct Case {
    const char* name;
    std::vector<int> gaps_ms;  // between successive size changes
    size_t repaints;
  } cases[] = {
      {"one change", {}, 1},
      {"three changes 30 ms apart", {30, 30}, 1},
      {"a long drag, 10 ms apart", std::vector<int>(40, 10), 1},
      {"changes 74 ms apart stay one drag", {74, 74}, 1},
      {"two drags with a pause between", {30, 100, 30}, 2},
  };
  // For the gaps 30, 100, 30 the changes fall at 0, 30, 130 and 160 ms. The timers due at 75 and
  // 205 are aborted, those due at 105 and 235 fire, and the repaints carry generations 2 and 4.
  for (const auto& c : cases) {
    Harness h;
    h.resize();
    for (int gap : c.gaps_ms) {
      h.run(milliseconds{gap});
      h.resize();
    }
    milliseconds last_change = h.timers.now;
    h.run(milliseconds{500});
    // Stops the test on a wrong count, since back() below needs at least one repaint.
    ASSERT_EQ(h.repaints.size(), c.repaints) << c.name;
    // The last repaint comes 75 ms after the last change and carries the last generation.
    EXPECT_EQ(h.repaints.back().first, last_change + kReflowDebounce) << c.name;
    EXPECT_EQ(h.repaints.back().second, h.state.generation) << c.name;
    EXPECT_FALSE(h.state.reflow_pending) << c.name;
    EXPECT_EQ(h.state.timer_task, nullptr) << c.name;
  }
}

TEST(ResizeReflow, ClearRightAfterSchedulingPreventsTheRepaint) {
  Harness h;
  h.resize();
  h.state.clear();
  h.run(milliseconds{200});
  EXPECT_TRUE(h.repaints.empty());
  EXPECT_EQ(h.state.generation, 1u);
  EXPECT_EQ(h.state.pending_generation, 1u);
}

TEST(ResizeReflow, AnEventOfAnOlderGenerationIsIgnored) {
  ResizeReflowState state;
  FakeTimers timers;
  auto [tx, rx] = dovek_chat::app::event::channel();
  schedule_resize_reflow(state, timers, tx);
  schedule_resize_reflow(state, timers, tx);
  // An event the first timer sent before it was aborted.
  EXPECT_FALSE(take_repaint(state, TranscriptRepaint{.generation = 1}));
  EXPECT_TRUE(state.reflow_pending);
  EXPECT_TRUE(take_repaint(state, TranscriptRepaint{.generation = 2}));
  // The generation still matches, but accepting the event once cleared reflow_pending, so a
  // duplicate is refused.
  EXPECT_FALSE(take_repaint(state, TranscriptRepaint{.generation = 2}));
}

// Holds the receiver by reference, so the caller must keep it alive until the task ends; the test
// does so by waiting.
dovek_async::Async<std::optional<dovek_chat::app::event::AppEvent>> next(dovek_chat::app::event::AppEventReceiver& rx) {
  co_return co_await rx.recv();
}

TEST(ResizeReflow, RuntimeTimersAbortedBeforeTheirTimeNeverFire) {
  // Through the real runtime: the second of two quick changes is the only one to arrive.
  auto [tx, rx] = dovek_chat::app::event::channel();
  dovek_async::Runtime runtime(1, 1);
  RuntimeTimers timers(runtime.executor());
  ResizeReflowState state;
  schedule_resize_reflow(state, timers, tx);
  schedule_resize_reflow(state, timers, tx);
  auto got = dovek_async::spawn(runtime.executor(), next(rx)).wait();
  ASSERT_TRUE(got);
  // The first timer was started earlier with the same delay, so if its abort had failed,
  // generation 1 would be expected here first.
  EXPECT_EQ(std::get<TranscriptRepaint>(*got).generation, 2u);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace

}  // namespace dovek_chat::app::drawing
