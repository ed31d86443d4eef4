#include "async/fd_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"

namespace dovek_async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ends, five seconds on, a pause that the timer would never end, so that a lost tick fails a
// test rather than hanging it.
struct Watchdog {
  std::shared_ptr<Waiters> list = std::make_shared<Waiters>();
  std::atomic<bool> done{false};
  std::thread guard{[this] {
    const auto until = Clock::now() + 5s;
    while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    list->notify_all();
  }};
  ~Watchdog() {
    done.store(true);
    guard.join();
  }
};

struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~Pair() { close(); }
  void close() {
    if (near >= 0) ::close(near);
    if (far >= 0) ::close(far);
    near = far = -1;
  }
  void send(char c) const { ASSERT_EQ(::write(far, &c, 1), 1); }
  char take() const {
    char c = 0;
    EXPECT_EQ(::read(near, &c, 1), 1);
    return c;
  }
  int near = -1;
  int far = -1;
};

// What one wait found: readable and writable, and whether it ran into the deadline.
struct Found {
  bool readable = false;
  bool writable = false;
  bool late = false;
};

Found wait_on(Runtime& rt, FdWatch& watch, int fd, bool read, bool write, std::chrono::milliseconds limit = 200ms,
              Waiters* interrupt = nullptr) {
  auto body = [](FdWatch& watch, int fd, bool read, bool write, std::chrono::milliseconds limit,
                 Waiters* interrupt) -> Async<Found> {
    std::array<FdWait, 1> fds{FdWait{.fd = fd, .read = read, .write = write}};
    const auto deadline = Clock::now() + limit;
    auto waiting = watch.wait(fds, deadline, interrupt);
    co_await std::move(waiting);
    co_return Found{.readable = fds[0].readable, .writable = fds[0].writable, .late = Clock::now() >= deadline};
  };
  return spawn(rt.executor(), body(watch, fd, read, write, limit, interrupt)).wait();
}

// A watch waited on again and again sees each byte as it comes, and nothing in between.
TEST(FdWatchTest, EachWaitSeesWhatCameSinceTheLast) {
  Runtime rt(1, 1);
  Pair p;
  FdWatch watch;
  for (char c : {'a', 'b', 'c'}) {
    std::thread later([&] {
      std::this_thread::sleep_for(20ms);
      p.send(c);
    });
    const auto found = wait_on(rt, watch, p.near, true, false, 5000ms);
    later.join();
    EXPECT_TRUE(found.readable);
    EXPECT_FALSE(found.late);
    EXPECT_EQ(p.take(), c);
    // Nothing waits now: the next wait ends at its deadline, with nothing ready.
    const auto idle = wait_on(rt, watch, p.near, true, false, 30ms);
    EXPECT_FALSE(idle.readable);
    EXPECT_TRUE(idle.late);
  }
}

// A socket once watched for writing and then only for reading is found ready only for what it
// is: the wait for reading runs to its deadline, then ends at the first byte.
TEST(FdWatchTest, ASocketNoLongerWrittenIsWatchedForReadingAlone) {
  Runtime rt(1, 1);
  Pair p;
  FdWatch watch;
  const auto writing = wait_on(rt, watch, p.near, false, true);
  EXPECT_TRUE(writing.writable);
  EXPECT_FALSE(writing.readable);
  const auto reading = wait_on(rt, watch, p.near, true, false, 50ms);
  EXPECT_FALSE(reading.readable);
  EXPECT_FALSE(reading.writable);
  EXPECT_TRUE(reading.late);
  p.send('x');
  EXPECT_TRUE(wait_on(rt, watch, p.near, true, false).readable);
}

// A number forgotten, closed and given to a new socket is watched as that socket: its byte ends
// the wait, where a registration left from the old one would wait for ever.
TEST(FdWatchTest, AForgottenNumberServesTheSocketThatGetsItNext) {
  Runtime rt(1, 1);
  FdWatch watch;
  auto first = std::make_unique<Pair>();
  const int number = first->near;
  first->send('x');
  EXPECT_TRUE(wait_on(rt, watch, number, true, false).readable);
  watch.forget(number);
  first->close();
  Pair second;
  ASSERT_EQ(second.near, number) << "the lowest free number goes to the next socket";
  second.send('y');
  const auto found = wait_on(rt, watch, number, true, false, 5000ms);
  EXPECT_TRUE(found.readable);
  EXPECT_FALSE(found.late);
}

// A watch outlives the loop it waited on: that loop's end lets go of its registrations, and the
// next wait, on another loop, watches the same socket there.
TEST(FdWatchTest, AWatchGoesOnOnAnotherLoopOnceItsLoopHasEnded) {
  Pair p;
  auto owned = std::make_unique<FdWatch>();
  FdWatch& watch = *owned;
  {
    Runtime first(1, 1);
    p.send('a');
    EXPECT_TRUE(wait_on(first, watch, p.near, true, false).readable);
    EXPECT_EQ(p.take(), 'a');
    // Armed again and left waiting when the loop ends.
    EXPECT_TRUE(wait_on(first, watch, p.near, true, false, 20ms).late);
  }
  Runtime second(1, 1);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    p.send('b');
  });
  const auto found = wait_on(second, watch, p.near, true, false, 5000ms);
  later.join();
  EXPECT_TRUE(found.readable);
  EXPECT_FALSE(found.late);
  owned.reset();
}

// An aborted task's wait ends at once with the abort, and the watch serves the next wait.
TEST(FdWatchTest, AnAbortedWaitEndsAndTheWatchGoesOn) {
  Runtime rt(1, 1);
  Pair p;
  FdWatch watch;
  auto body = [](FdWatch& watch, int fd) -> Async<bool> {
    std::array<FdWait, 1> fds{FdWait{.fd = fd, .read = true}};
    try {
      auto waiting = watch.wait(fds, Clock::now() + 10s, nullptr);
      co_await std::move(waiting);
    } catch (const boost::system::system_error&) {
      co_return true;
    }
    co_return false;
  };
  auto task = spawn(rt.executor(), body(watch, p.near));
  std::this_thread::sleep_for(30ms);
  const auto started = Clock::now();
  task.abort();
  EXPECT_TRUE(task.wait());
  EXPECT_LT(Clock::now() - started, 5s);
  p.send('z');
  const auto found = wait_on(rt, watch, p.near, true, false, 5000ms);
  EXPECT_TRUE(found.readable);
  EXPECT_FALSE(found.late);
}

// A notification of the interrupt ends the wait early, with nothing ready.
TEST(FdWatchTest, AnInterruptEndsTheWait) {
  Runtime rt(1, 1);
  Pair p;
  FdWatch watch;
  auto interrupt = std::make_shared<Waiters>();
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    interrupt->notify_all();
  });
  const auto started = Clock::now();
  const auto found = wait_on(rt, watch, p.near, true, false, 10'000ms, interrupt.get());
  later.join();
  EXPECT_FALSE(found.readable);
  EXPECT_LT(Clock::now() - started, 5s);
}

// Pauses asked a fixed spacing apart end no earlier than asked, one asked for a time gone by
// ends at once, and one asked off the spacing (the timer set anew) keeps its time too.
TEST(FdWatchTest, PausesEndAtTheTimesAsked) {
  Runtime rt(1, 1);
  FdWatch watch;
  auto body = [](FdWatch& watch) -> Async<int> {
    int early = 0;
    auto pause = [&](Clock::time_point at) -> Async<void> {
      auto pausing = watch.pause_until(at, nullptr);
      co_await std::move(pausing);
      if (Clock::now() < at) ++early;
    };
    const auto start = Clock::now() + 5ms;
    for (int k = 0; k < 6; ++k) co_await pause(start + k * 3ms);
    co_await pause(Clock::now() - 1s);
    co_await pause(Clock::now() + 7ms);
    watch.stop_pauses();
    co_await pause(Clock::now() + 4ms);
    co_return early;
  };
  EXPECT_EQ(spawn(rt.executor(), body(watch)).wait(), 0);
}

// Pauses until `asked`; whether the pause ended at its time, neither before it nor left to the
// watchdog.
Async<bool> paused_until(FdWatch& watch, Clock::time_point asked, Waiters& watchdog) {
  auto pausing = watch.pause_until(asked, &watchdog);
  co_await std::move(pausing);
  const auto now = Clock::now();
  co_return now >= asked&& now <= asked + 1s;
}

// Runs `body` with a watch and a watchdog on a loop of its own: the pauses it found wrong.
int wrong_pauses(Async<int> (*body)(FdWatch&, Waiters&)) {
  Runtime rt(1, 1);
  FdWatch watch;
  Watchdog watchdog;
  return spawn(rt.executor(), body(watch, *watchdog.list)).wait();
}

// A reader that falls behind its grid, away past a tick or two while its loop runs on, still has
// its next pause on the grid end at its time: the ticks it missed do not end it early, nor leave
// the timer still.
TEST(FdWatchTest, APauseAfterMissedTicksEndsAtItsTime) {
  auto body = [](FdWatch& watch, Waiters& watchdog) -> Async<int> {
    constexpr auto kSpacing = 2ms;
    const auto start = Clock::now() + 3ms;
    int wrong = 0;
    for (int k = 0, missed = 0; k < 12; ++k) {
      if (k % 3 == 2) {
        auto away = sleep_until(Clock::now() + kSpacing * 2 + 500us);
        co_await std::move(away);
        missed += 2;
      }
      const auto at = start + (k + missed) * kSpacing;
      if (Clock::now() >= at) ++missed;
      const auto asked = start + (k + missed) * kSpacing;
      auto pausing = paused_until(watch, asked, watchdog);
      if (!co_await std::move(pausing)) ++wrong;
    }
    co_return wrong;
  };
  EXPECT_EQ(wrong_pauses(body), 0);
}

// A tick that comes while the loop is busy, before it has looked for events again, is still
// taken by the next pause: the ticking timer sets its next tick only once the last is read, so a
// tick left unread would leave every later pause to the watchdog.
TEST(FdWatchTest, ATickWhileTheLoopIsBusyIsTakenByTheNextPause) {
  auto body = [](FdWatch& watch, Waiters& watchdog) -> Async<int> {
    constexpr auto kSpacing = 3ms;
    const auto start = Clock::now() + 3ms;
    int wrong = 0;
    for (int k = 0; k < 8; k += (k % 2 ? 2 : 1)) {
      const auto asked = start + k * kSpacing;
      auto pausing = paused_until(watch, asked, watchdog);
      if (!co_await std::move(pausing)) ++wrong;
      // Busy past the next tick, holding the loop's thread.
      if (k % 2) std::this_thread::sleep_for(kSpacing + kSpacing / 2);
    }
    co_return wrong;
  };
  EXPECT_EQ(wrong_pauses(body), 0);
}

// A tick left unread while the loop was busy, found just before the next pause's time, does not
// end that pause early, however near its time it is.
TEST(FdWatchTest, AStaleTickJustBeforeAPausesTimeDoesNotEndItEarly) {
  auto body = [](FdWatch& watch, Waiters& watchdog) -> Async<int> {
    constexpr auto kSpacing = 3ms;
    const auto start = Clock::now() + 3ms;
    int wrong = 0;
    for (int k = 0; k < 2; ++k) {
      auto pausing = paused_until(watch, start + k * kSpacing, watchdog);
      if (!co_await std::move(pausing)) ++wrong;
    }
    // Busy on the loop's thread past the tick at the third spacing, to just before the fourth.
    const auto asked = start + 3 * kSpacing;
    while (Clock::now() < asked - 20us) {
    }
    auto pausing = paused_until(watch, asked, watchdog);
    if (!co_await std::move(pausing)) ++wrong;
    co_return wrong;
  };
  EXPECT_EQ(wrong_pauses(body), 0);
}

// The pauses' timer goes with the watch to the loop that pauses next, while the first loop runs
// on and once it has ended: each pause there still ends at its time.
TEST(FdWatchTest, PausesGoOnOnAnotherLoop) {
  Watchdog watchdog;
  auto grid = [](FdWatch& watch, Waiters& watchdog) -> Async<int> {
    const auto start = Clock::now() + 2ms;
    int wrong = 0;
    for (int k = 0; k < 4; ++k) {
      const auto asked = start + k * 2ms;
      auto pausing = paused_until(watch, asked, watchdog);
      if (!co_await std::move(pausing)) ++wrong;
    }
    co_return wrong;
  };
  FdWatch watch;
  {
    Runtime first(2, 1);
    EXPECT_EQ(spawn(first.loop(0).executor(), grid(watch, *watchdog.list)).wait(), 0);
    EXPECT_EQ(spawn(first.loop(1).executor(), grid(watch, *watchdog.list)).wait(), 0);
    EXPECT_EQ(spawn(first.loop(0).executor(), grid(watch, *watchdog.list)).wait(), 0);
  }
  Runtime second(1, 1);
  EXPECT_EQ(spawn(second.executor(), grid(watch, *watchdog.list)).wait(), 0);
}

// A notification ends a pause at once; the pause after it still keeps its own time.
TEST(FdWatchTest, AnInterruptEndsAPauseAndTheNextKeepsItsTime) {
  Runtime rt(1, 1);
  FdWatch watch;
  auto interrupt = std::make_shared<Waiters>();
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    interrupt->notify_all();
  });
  auto body = [](FdWatch& watch, Waiters& interrupt) -> Async<bool> {
    auto long_pause = watch.pause_until(Clock::now() + 10s, &interrupt);
    co_await std::move(long_pause);
    const auto at = Clock::now() + 20ms;
    auto next = watch.pause_until(at, &interrupt);
    co_await std::move(next);
    co_return Clock::now() >= at;
  };
  const auto started = Clock::now();
  EXPECT_TRUE(spawn(rt.executor(), body(watch, *interrupt)).wait());
  later.join();
  EXPECT_LT(Clock::now() - started, 5s);
}

// Pauses on a grid share one subscription to their interruption: a notification long after the
// first of them still ends the one going on.
TEST(FdWatchTest, AnInterruptEndsTheCurrentOfManyPauses) {
  Runtime rt(1, 1);
  FdWatch watch;
  auto interrupt = std::make_shared<Waiters>();
  std::atomic<bool> long_pause{false};
  std::thread later([&] {
    while (!long_pause.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    interrupt->notify_all();
  });
  auto body = [](FdWatch& watch, Waiters& interrupt, std::atomic<bool>& long_pause) -> Async<void> {
    auto at = Clock::now();
    for (int i = 0; i < 5; ++i) {
      at += 2ms;
      auto pausing = watch.pause_until(at, &interrupt);
      co_await std::move(pausing);
    }
    long_pause.store(true);
    auto pausing = watch.pause_until(Clock::now() + 10s, &interrupt);
    co_await std::move(pausing);
  };
  const auto started = Clock::now();
  spawn(rt.executor(), body(watch, *interrupt, long_pause)).wait();
  later.join();
  EXPECT_LT(Clock::now() - started, 5s);
}

// An aborted task's pause ends at once with the abort.
TEST(FdWatchTest, AnAbortedPauseEnds) {
  Runtime rt(1, 1);
  FdWatch watch;
  auto body = [](FdWatch& watch) -> Async<bool> {
    try {
      auto pausing = watch.pause_until(Clock::now() + 10s, nullptr);
      co_await std::move(pausing);
    } catch (const boost::system::system_error&) {
      co_return true;
    }
    co_return false;
  };
  auto task = spawn(rt.executor(), body(watch));
  std::this_thread::sleep_for(30ms);
  const auto started = Clock::now();
  task.abort();
  EXPECT_TRUE(task.wait());
  EXPECT_LT(Clock::now() - started, 5s);
}

}  // namespace
}  // namespace dovek_async
