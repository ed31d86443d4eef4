#include "dovek-chat/app/working_indicator/working_indicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/wait_until.h"

namespace dovek_chat::app::working_indicator {
namespace {

// The animation: a task that would redraw forever.
dovek_async::Async<void> spin() {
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
  EXPECT_THROW(task.wait(), boost::system::system_error);
  EXPECT_TRUE(task.is_finished());
}

TEST(WorkingIndicator, FinishClearsAndAbortsOnce) {
  int aborts = 0;
  WorkingIndicator indicator;
  indicator.start("one", [&] { ++aborts; });
  indicator.start("two", [&] { ++aborts; });
  EXPECT_EQ(aborts, 1);
  indicator.finish();
  EXPECT_EQ(aborts, 2);
  EXPECT_FALSE(indicator.running());
  EXPECT_FALSE(indicator.detail());
  EXPECT_FALSE(indicator.elapsed());
  indicator.finish();
  EXPECT_EQ(aborts, 2);
}

std::string text_of(const dovek_tui::custom_terminal::buffer::Line& line) {
  std::string out;
  for (const auto& s : line.spans) out += s.text;
  return out;
}

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WorkingIndicator, CompactElapsedTimes) {
  const std::pair<uint64_t, const char*> cases[] = {{0, "0s"},         {59, "59s"},          {60, "1m 00s"},
                                                    {3599, "59m 59s"}, {3600, "1h 00m 00s"}, {3725, "1h 02m 05s"}};
  for (auto [s, want] : cases) EXPECT_EQ(fmt_elapsed_compact(s), want) << s;
}

TEST(WorkingIndicator, RowAtWidths) {
  WorkingIndicator wi(/*animate=*/false);
  wi.start("", [] {});
  wi.set_details(std::nullopt);
  const std::pair<uint16_t, const char*> cases[] = {
      {80, "⣿ Working (1h 02m 05s · esc to interrupt)"},
      // The suffix does not fit: the word keeps the room.
      {12, "⣿ Working"},
      {6, "⣿ Wor…"},
      // No spinner under three columns.
      {2, "W…"},
  };
  for (auto [w, want] : cases) EXPECT_EQ(text_of(wi.line(w, seconds(3725))), want) << w;
  EXPECT_TRUE(wi.line(0, seconds(1)).spans.empty());
}

TEST(WorkingIndicator, DetailsAndLabel) {
  WorkingIndicator wi(/*animate=*/false);
  wi.start("", [] {});
  wi.set_details(std::string("   "));
  EXPECT_FALSE(wi.detail());
  // White space beyond ASCII is no content either.
  wi.set_details(std::string("\u3000\u00a0\u2028"));
  EXPECT_FALSE(wi.detail());
  EXPECT_EQ(text_of(wi.line(80, seconds(1))), "⣿ Working (1s · esc to interrupt)");
  wi.set_label("Planning");
  EXPECT_EQ(text_of(wi.line(80, seconds(1))), "⣿ Working (1s · esc to interrupt) • Planning");
  wi.set_details(std::string("step\tone"));
  EXPECT_EQ(text_of(wi.line(80, seconds(1))), "⣿ Working (1s · esc to interrupt) · step one");
  // Cut to the room left less three columns.
  EXPECT_EQ(text_of(wi.line(40, seconds(1))), "⣿ Working (1s · esc to interrupt) · ste…");
  EXPECT_EQ(text_of(wi.line(40, milliseconds(2999))), "⣿ Working (2s · esc to interrupt) · ste…");
  wi.finish();
  EXPECT_TRUE(wi.line(80, seconds(1)).spans.empty());
}

TEST(WorkingIndicator, SpinnerAndSweepFollowTheClock) {
  WorkingIndicator wi(/*animate=*/true);
  wi.start("", [] {});
  // 8 frames in: "⠁⠉⠋⠛⠟⠿⡿⣿⣾", frame 8 takes colour 6.
  auto line = wi.line(80, milliseconds(8 * 90));
  EXPECT_EQ(line.spans[0].text, "⣾");
  EXPECT_EQ(line.spans[0].style.fg,
            dovek_tui::custom_terminal::buffer::Color(dovek_tui::custom_terminal::buffer::Rgb{101, 173, 219}));
  // At 0 ms the sweep sits before the word (p = 0 against i + 2): nothing lit; at 1000 ms p = 5,
  // so the grapheme at index 3 peaks and 2 and 4 take the edge colour.
  line = wi.line(80, milliseconds(1000));
  const dovek_tui::custom_terminal::buffer::Color peak(dovek_tui::custom_terminal::buffer::Rgb{230, 243, 251});
  const dovek_tui::custom_terminal::buffer::Color edge(dovek_tui::custom_terminal::buffer::Rgb{168, 212, 238});
  EXPECT_EQ(line.spans[2 + 3].style.fg, peak);
  EXPECT_EQ(line.spans[2 + 2].style.fg, edge);
  EXPECT_EQ(line.spans[2 + 4].style.fg, edge);
}

TEST(WorkingIndicator, PauseFreezesTheClock) {
  WorkingIndicator wi;
  wi.start("", [] {});
  std::this_thread::sleep_for(milliseconds(20));
  wi.pause();
  auto a = wi.elapsed();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(wi.elapsed(), a);
  EXPECT_GE(*a, milliseconds(20));
  EXPECT_TRUE(wi.running());
  wi.finish();
  EXPECT_FALSE(wi.elapsed());
}

TEST(WorkingIndicator, TickerWakesUntilFinished) {
  dovek_async::Runtime rt(1, 1);
  auto [tx, rx] = event::channel();
  WorkingIndicator wi;
  wi.start(rt.executor(), tx);
  EXPECT_EQ(wi.label(), "Working");
  int wakes = 0;
  (void)dovek_testing::wait_until(
      [&] {
        if (auto ev = rx.try_recv(); ev && std::holds_alternative<event::Wake>(*ev)) ++wakes;
        return wakes == 2;
      },
      seconds(30));
  EXPECT_EQ(wakes, 2);
  wi.finish();
}

// Virtual time for the ticker: a sleep moves the clock to its deadline at once, except the one
// that stands for a stop of the process, which wakes ten minutes late. Each sleep first takes
// the wakes sent since the last one, stamped with the time they were sent; at `end` it drops
// the receiver, which ends the ticker.
struct StoppedClock {
  std::chrono::steady_clock::time_point now;
  int sleeps = 0;
  int stopped_sleep = 0;
  std::chrono::steady_clock::time_point end;
  std::optional<event::AppEventReceiver> rx;
  std::vector<std::chrono::steady_clock::time_point> wakes;
};

dovek_async::Async<void> stopped_sleep(StoppedClock* c, std::chrono::steady_clock::time_point deadline) {
  while (auto ev = c->rx->try_recv())
    if (std::holds_alternative<event::Wake>(*ev)) c->wakes.push_back(c->now);
  if (c->now >= c->end) {
    c->rx.reset();
    co_return;
  }
  if (++c->sleeps == c->stopped_sleep) c->now = deadline + std::chrono::minutes(10);
  else if (deadline > c->now) c->now = deadline;
}

TEST(WorkingIndicator, TickerWakesOnceAfterALongStop) {
  dovek_async::Runtime rt(1, 1);
  auto [tx, rx] = event::channel();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // Two ticks on time, then the third sleep (due at 270 ms) ends ten minutes late.
  const auto back = t0 + milliseconds(270) + std::chrono::minutes(10);
  StoppedClock c{.now = t0, .stopped_sleep = 3, .end = back + milliseconds(450), .rx = std::move(rx)};
  TickClock clock{.now = [&c] { return c.now; },
                  .sleep_until = [&c](std::chrono::steady_clock::time_point d) { return stopped_sleep(&c, d); }};
  dovek_async::block_on(rt.executor(), wake_ticker(std::move(tx), milliseconds(90), std::move(clock)));

  // One wake on coming back, not one for each of the ~6,600 ticks missed.
  ASSERT_EQ(std::count(c.wakes.begin(), c.wakes.end(), back), 1);
  const std::vector<std::chrono::steady_clock::time_point> want = {t0,
                                                                   t0 + milliseconds(90),
                                                                   t0 + milliseconds(180),
                                                                   back,
                                                                   back + milliseconds(90),
                                                                   back + milliseconds(180),
                                                                   back + milliseconds(270),
                                                                   back + milliseconds(360),
                                                                   back + milliseconds(450)};
  EXPECT_EQ(c.wakes, want);
}

}  // namespace
}  // namespace dovek_chat::app::working_indicator
