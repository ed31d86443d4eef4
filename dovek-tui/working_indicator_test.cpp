/*
 * Checks that the indicator aborts its animation when destroyed, restarted or finished, and does
 * so once per start. One test uses a real task on a runtime, the other a plain counter.
 */
#include "dovek-tui/working_indicator.h"

#include <gtest/gtest.h>

#include <chrono>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_tui::working_indicator {
namespace {

// The animation: a task that would redraw forever.
dovek_async::Async<void> spin() {
  // Never returns by itself, so the wait in the test below can end only through the abort.
  while (true) {
    auto tick = dovek_async::sleep_for(std::chrono::milliseconds(5));
    co_await std::move(tick);
  }
}

TEST(WorkingIndicator, DroppingItStopsTheAnimation) {
  dovek_async::Runtime rt(1, 1);
  auto task = dovek_async::spawn(rt.executor(), spin());
  {
    WorkingIndicator indicator;
    indicator.start("Opening side conversation", [task] { task.abort(); });
    EXPECT_TRUE(indicator.running());
    EXPECT_EQ(indicator.detail(), "Opening side conversation");
    EXPECT_TRUE(indicator.elapsed().has_value());
  }
  // The indicator's destructor ran at the end of the block above; waiting on the aborted task
  // throws.
  EXPECT_THROW(task.wait(), boost::system::system_error);
  EXPECT_TRUE(task.is_finished());
}

TEST(WorkingIndicator, FinishClearsAndAbortsOnce) {
  int aborts = 0;
  WorkingIndicator indicator;
  indicator.start("one", [&] { ++aborts; });
  indicator.start("two", [&] { ++aborts; });
  // Starting "two" aborted "one"; the second callback has not run yet.
  EXPECT_EQ(aborts, 1);
  indicator.finish();
  EXPECT_EQ(aborts, 2);
  EXPECT_FALSE(indicator.running());
  EXPECT_FALSE(indicator.detail());
  EXPECT_FALSE(indicator.elapsed());
  indicator.finish();
  EXPECT_EQ(aborts, 2);
}

}  // namespace
}  // namespace dovek_tui::working_indicator
