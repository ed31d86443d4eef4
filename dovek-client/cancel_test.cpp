/*
 * Exercises the cancellation token, its watch and the guard that cancels when dropped. The tests
 * keep two outcomes apart: the flag being set, and the watch closing because the last sender went.
 * Waits run on a runtime while the test thread changes the token, and a wait that wrongly never
 * completes shows up as a hang.
 */
#include "dovek-client/cancel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_client::cancel {
namespace {

TEST(CancelOnDrop, WhatTheTokensWatchersSeeAfterTheGuardGoes) {
  struct Case {
    const char* name;
    bool finished;      // the reply arrived before the drop
    bool other_sender;  // someone else still holds a copy of the token
    bool cancelled, closed;
  } cases[] = {
      {"abandoned while outstanding", false, false, true, true},
      {"reply already in", true, false, false, true},
      {"outstanding, token shared", false, true, true, false},
  };
  for (const auto& c : cases) {
    Cancellation token;
    CancelWatch watch = token.watch();
    std::optional<Cancellation> other;
    // Copied before the move below, since a moved-from token has no state left to share. The count
    // of senders is then 2, and dropping the guard leaves 1: cancelled but not closed.
    if (c.other_sender) other.emplace(token);
    {
      CancelOnDrop guard({"thread-1", "side-conversation"}, std::move(token));
      EXPECT_FALSE(watch.is_cancelled()) << c.name;
      if (c.finished) guard.finish();
    }
    EXPECT_EQ(watch.is_cancelled(), c.cancelled) << c.name;
    EXPECT_EQ(watch.is_closed(), c.closed) << c.name;
  }
}

TEST(CancelOnDrop, AWaitingReplyWakesWhenTheGuardIsDropped) {
  dovek_async::Runtime rt(1, 1);
  std::optional<CancelOnDrop> guard;
  Cancellation token;
  auto watch = token.watch();
  // Built in place because the guard cannot be moved.
  guard.emplace(std::vector<std::string>{"req-7"}, std::move(token));
  auto waiting = dovek_async::spawn(rt.executor(), watch.changed());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiting.is_finished());
  guard.reset();
  waiting.wait();
  EXPECT_TRUE(watch.is_cancelled());
}

TEST(Cancellation, TheLastCopyClosesTheWatchWithoutCancelling) {
  std::optional<Cancellation> a(std::in_place);
  auto watch = a->watch();
  std::optional<Cancellation> b(*a);
  Cancellation c;
  // `c` lets go of its own state and becomes the third sender of the watched one; the two resets
  // then leave it as the last.
  c = *b;
  a.reset();
  b.reset();
  EXPECT_FALSE(watch.is_closed());
  // Assigning a fresh token releases the old state, which takes its count from 1 to 0 and closes
  // the watch without touching the flag.
  c = Cancellation();
  EXPECT_TRUE(watch.is_closed());
  EXPECT_FALSE(watch.is_cancelled());
}

// Whether a `cancelled` begun now has completed once the steps have run.
TEST(Cancellation, WhenAWaitCompletes) {
  struct Case {
    const char* name;
    bool cancel_first;              // the flag is set before the wait begins
    std::vector<std::string> then;  // steps after the wait began
    bool completes;
  } cases[] = {
      {"new flag, nothing happens", false, {}, false},
      {"cancel completes it", false, {"cancel"}, true},
      {"begun on a set flag", true, {}, true},
      {"reset of a clear flag wakes nobody", false, {"reset"}, false},
      {"cancel then reset still completes it", false, {"cancel", "reset"}, true},
  };
  for (const auto& c : cases) {
    dovek_async::Runtime rt(1, 1);
    Cancellation flag;
    if (c.cancel_first) flag.cancel();
    // The word is noted on this thread during the call, so no later step can slip past. A cancel
    // followed by a reset takes it from 0 to 3 to 4: the flag is clear again, but 4 differs from
    // the noted 0 and the wait completes.
    auto wait = dovek_async::spawn(rt.executor(), flag.cancelled());
    for (const auto& step : c.then) step == "cancel" ? flag.cancel() : flag.reset();
    if (c.completes) {
      wait.wait();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(wait.is_finished()) << c.name;
      // Shows that the wait was still alive, and ends it before the runtime goes.
      flag.cancel();
      wait.wait();
    }
  }
}

TEST(Cancellation, ResetClearsTheFlagForEveryCopyAndWaitsWaitAgain) {
  dovek_async::Runtime rt(1, 1);
  Cancellation a;
  Cancellation b = a;
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  b.reset();
  EXPECT_FALSE(a.is_cancelled());
  // The word stands at 4 after the cancel and reset; this wait notes that value, so the earlier
  // changes do not complete it.
  auto wait = dovek_async::spawn(rt.executor(), a.cancelled());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wait.is_finished());
  b.cancel();
  wait.wait();
}

}  // namespace
}  // namespace dovek_client::cancel
