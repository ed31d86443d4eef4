/*
 * Drives take_steering_input and rollback_uncommitted from the test thread by spawning them on a
 * runtime and waiting for the result. A scripted source offers one input and records what it is
 * told, so the tests can compare its view with the session's history. They cover when an input
 * counts as committed, which loop the source answers on, when the turn's hook runs, and that
 * record writes stay off the loop. A take comes before its rollback, because the rollback acts on
 * the pending input the take leaves in the session.
 */
#include "dovek-core/session/turns/steering.h"

#include <gtest/gtest.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/loop.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-core/session/session_testing.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_core::session::steering {
namespace {

using dovek_execution_contracts::cancel::CancelToken;
namespace msg = mirel_core::completion::message;

using Source = test_support::SteeringSource;

class SteeringTest : public test_support::SessionTestOn<dovek_testing::TempHomeTest> {
 protected:
  dovek_async::Runtime runtime{1, 1};
  CancelToken cancel;
  // Shared with the session, so a test can still inspect what the source recorded. Tests that loop
  // over cases replace it before with_source() to start with empty records.
  std::shared_ptr<Source> source = std::make_shared<Source>();

  // The history holds one message, "first", when steering begins. The length before the steered
  // input is therefore 1, the number the source receives in committed().
  ChatSession with_source() {
    ChatSession s = session_with_writer();
    s.append_user_message(UserInput::text_only("first"));
    source->waiting = UserInput::text_only("steer");
    // The source gets a pointer to the fixture's token, so it can cancel the turn while it is
    // being asked.
    source->cancel = &cancel;
    s.turn_input = source;
    return s;
  }
  [[nodiscard]] std::expected<bool, DovekError> take(ChatSession& s) {
    return dovek_async::spawn(runtime.executor(), take_steering_input(s, cancel, runtime)).wait();
  }
  void rollback(ChatSession& s) { dovek_async::spawn(runtime.executor(), rollback_uncommitted(s, runtime)).wait(); }
};

TEST_F(SteeringTest, WithoutASourceNothingIsTaken) {
  ChatSession s = session_with_writer();
  EXPECT_EQ(take(s), false);
  // With no pending input the rollback returns at once, so calling it after a take that took
  // nothing is fine.
  rollback(s);
  EXPECT_TRUE(s.history.empty());
}

TEST_F(SteeringTest, ClosingThePendingInput) {
  struct Case {
    std::string label;
    std::function<void(ChatSession&)> step;  // what followed the input
    bool committed;
    size_t history;
  };
  // The input goes in at length 1 and makes it 2. An answer makes it 3, more than 1 + 1, so the
  // input stays. With nothing after it the length is still 2 and the input is withdrawn, leaving
  // 1. A changed compaction count keeps the input even at length 2, because lengths from before a
  // compaction prove nothing.
  std::vector<Case> cases{
      {"answered",
       [](ChatSession& s) { s.commit_assistant("ok", {}, {}, /*stopped_early=*/false, /*dispatch=*/nullptr); }, true,
       3},
      {"nothing followed", [](ChatSession&) {}, false, 1},
      {"compacted", [](ChatSession& s) { ++s.compaction_count; }, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    source = std::make_shared<Source>();
    ChatSession s = with_source();
    ASSERT_EQ(take(s), true);
    EXPECT_EQ(source->committed_at, std::vector<size_t>{1});
    ASSERT_EQ(s.history.size(), 2u);
    c.step(s);
    rollback(s);
    EXPECT_EQ(source->finished_with, std::vector<bool>{c.committed});
    EXPECT_EQ(s.history.size(), c.history);
    EXPECT_FALSE(s.pending_steering);
    if (!c.committed) {
      // The rollback sets this flag again after withdrawing the steered message, because the
      // turn's own message is still in the history.
      EXPECT_TRUE(s.turn_user_appended);
    }
  }
}

// Records the loop each of its answers ran on.
class LoopSource : public TurnInputSource {
 public:
  // Empty until the source is called, so a call that never happened cannot compare equal to the
  // turn's loop.
  std::optional<dovek_async::Loop> asked_on, finished_on;
  dovek_async::Async<std::expected<std::optional<UserInput>, DovekError>> next_input(ChatSession&,
                                                                                     CancelToken) override {
    asked_on = dovek_async::current_loop();
    co_return std::optional<UserInput>(UserInput::text_only("steer"));
  }
  void committed(size_t) override {}
  dovek_async::Async<void> finished(ChatSession&, UserInput, bool) override {
    finished_on = dovek_async::current_loop();
    co_return;
  }
};

TEST_F(SteeringTest, TheSourceAnswersOnTheLoopOfTheTurn) {
  dovek_async::Runtime loops{2, 1};
  // Both loops, twice over: the runtime's turn-taking would send some of them elsewhere.
  for (size_t i : {0u, 1u, 1u, 0u}) {
    SCOPED_TRACE(i);
    auto on = std::make_shared<LoopSource>();
    ChatSession s = session_with_writer();
    s.append_user_message(UserInput::text_only("first"));
    s.turn_input = on;
    const dovek_async::Loop turn = loops.loop(i);
    auto taken = dovek_async::spawn(turn.executor(), take_steering_input(s, cancel, loops)).wait();
    ASSERT_EQ(taken, true);
    // The rollback starts on the same loop as the take, since finished() must answer there too.
    dovek_async::spawn(turn.executor(), rollback_uncommitted(s, loops)).wait();
    EXPECT_EQ(on->asked_on, turn);
    EXPECT_EQ(on->finished_on, turn);
  }
}

// The turn's hook of a recorded input that has not run yet runs, once, when the steered input's
// record is written.
TEST_F(SteeringTest, AWrittenRecordRunsTheTurnsPendingHookOnce) {
  struct Case {
    std::string label;
    bool saved;
    bool cancelled;
    int runs;
  };
  const Case cases[] = {{"written", true, false, 1}, {"not written", false, false, 0}, {"handed back", true, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    source = std::make_shared<Source>();
    ChatSession s = with_source();
    // Without a writer the input still joins the history but no record is written, so the hook has
    // to stay pending.
    if (!c.saved) s.writer.reset();
    source->cancel_on_ask = c.cancelled;
    int runs = 0;
    std::function<void()> hook = [&] { ++runs; };
    // The second take shows that the hook runs once: it was emptied by the first, so the count
    // stays at 1. In the cancelled case the second take stops at the token before asking the
    // source.
    for (int i = 0; i < 2; ++i) {
      // The first take consumes the waiting input, so it is offered anew each round.
      source->waiting = UserInput::text_only("steer");
      (void)dovek_async::spawn(runtime.executor(), take_steering_input(s, cancel, runtime, &hook)).wait();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(static_cast<bool>(hook), c.runs == 0);
    // A cancelled token stays cancelled, so each case leaves a fresh one behind.
    cancel = CancelToken();
  }
}

// The token is checked again after the source answers. The input is handed to finished() with
// committed false before anything is appended, so the history keeps its one message and
// committed() is never called.
TEST_F(SteeringTest, InputArrivingAfterCancellationGoesBackUnused) {
  ChatSession s = with_source();
  source->cancel_on_ask = true;
  EXPECT_EQ(take(s), false);
  EXPECT_EQ(source->finished_with, std::vector<bool>{false});
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_TRUE(source->committed_at.empty());
}

// Sets the flag once the operation has finished, so a test can see whether it is still suspended
// without blocking on it.
template <class T>
[[nodiscard]] dovek_async::Async<T> marked(dovek_async::Async<T> op, std::atomic<bool>* done) {
  auto r = co_await std::move(op);
  *done = true;
  co_return r;
}

// A separate overload is needed because a void result cannot be held in a variable before the flag
// is set.
dovek_async::Async<void> marked(dovek_async::Async<void> op, std::atomic<bool>* done) {
  co_await std::move(op);
  *done = true;
}

// The steered input's record and its rollback are written on the blocking pool: while the pool is
// busy (a slow or hung file system under the sessions) the turn's loop goes on serving and the
// transcript holds neither; each goes on once the pool is free.
TEST_F(SteeringTest, TheRecordAndItsRollbackAreWrittenOnTheBlockingPool) {
  ChatSession s = with_source();
  const auto transcript = s.writer->path();
  {
    std::atomic<bool> done{false};
    dovek_testing::HeldPool pool(runtime);
    auto taking = dovek_async::spawn(runtime.executor(), marked(take_steering_input(s, cancel, runtime), &done));
    // The take stays suspended on the held pool while the loop itself goes on running turns.
    EXPECT_FALSE(dovek_testing::done_after_turns(runtime.loop(0), done));
    EXPECT_EQ(dovek_testing::read_file(transcript).find("steer"), std::string::npos);
    pool.release();
    EXPECT_EQ(taking.wait(), true);
  }
  EXPECT_NE(dovek_testing::read_file(transcript).find("steer"), std::string::npos);
  ASSERT_EQ(s.history.size(), 2u);
  {
    std::atomic<bool> done{false};
    dovek_testing::HeldPool pool(runtime);
    auto rolling = dovek_async::spawn(runtime.executor(), marked(rollback_uncommitted(s, runtime), &done));
    EXPECT_FALSE(dovek_testing::done_after_turns(runtime.loop(0), done));
    // The message is removed by the pool's job, not before it, so both entries are still there
    // while the pool is held.
    EXPECT_EQ(s.history.size(), 2u);
    pool.release();
    rolling.wait();
  }
  EXPECT_EQ(s.history.size(), 1u);
  // The source hears of the withdrawal only after the rollback's job has run.
  EXPECT_EQ(source->finished_with, std::vector<bool>{false});
}

}  // namespace
}  // namespace dovek_core::session::steering
