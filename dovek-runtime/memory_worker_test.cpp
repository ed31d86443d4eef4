#include "dovek-runtime/memory_worker.h"

#include <gtest/gtest.h>

#include <future>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_runtime {

namespace {

using dovek_runtime::memory_worker::CatchUpState;
using dovek_runtime::memory_worker::memory_model_for;
using dovek_runtime::memory_worker::MemoryJob;
using dovek_runtime::memory_worker::MemoryWorker;

MemoryJob job(std::string path, uint64_t len) {
  return MemoryJob{.session_id = "s-" + path,
                   .transcript_path = path,
                   .cwd = "/w",
                   .model = "m",
                   .owner_account_id = std::nullopt,
                   .observed_len = len};
}

TEST(MemoryModel, OnlyTheExactForegroundNameMapsToTheLargeMemoryModel) {
  EXPECT_EQ(memory_model_for("kimi-k3"), "deepseek-v4.1-flash-1017");
  EXPECT_EQ(memory_model_for("kimi-k3.1-pro"), "chat-model-fast");
  EXPECT_EQ(memory_model_for(""), "chat-model-fast");
  MemoryWorker worker("kimi-k3");
  EXPECT_EQ(worker.memory_model(), "deepseek-v4.1-flash-1017");
  worker.set_foreground_model("other");
  EXPECT_EQ(worker.memory_model(), "chat-model-fast");
}

// Three enqueues of one transcript are one job that carries the last length, also a smaller one;
// jobs come out oldest transcript first.
TEST(MemoryQueue, RepeatedEnqueuesCoalesceToTheLastLength) {
  MemoryWorker worker("m");
  worker.enqueue(job("/s/20260102T000000Z-b.jsonl", 10));
  worker.enqueue(job("/s/20260101T000000Z-a.jsonl", 50));
  auto renamed = job("/s/20260101T000000Z-a.jsonl", 70);
  renamed.session_id = "other";
  worker.enqueue(renamed);
  worker.enqueue(job("/s/20260101T000000Z-a.jsonl", 30));
  EXPECT_EQ(worker.pending_count(), 2u);
  auto taken = worker.take_pending();
  EXPECT_FALSE(taken.catch_up);
  ASSERT_EQ(taken.jobs.size(), 2u);
  EXPECT_EQ(taken.jobs.begin()->second, job("/s/20260101T000000Z-a.jsonl", 30));
  EXPECT_EQ(std::next(taken.jobs.begin())->second.observed_len, 10u);
  EXPECT_EQ(worker.pending_count(), 0u);
}

// The catch-up's states as the requests, the worker's take and its finish move them.
TEST(MemoryQueue, CatchUpStatesFollowRequestsTakesAndFinishes) {
  MemoryWorker worker("m");
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Idle);
  worker.catch_up();
  worker.catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Requested);
  EXPECT_EQ(worker.pending_count(), 1u);
  EXPECT_TRUE(worker.take_pending().catch_up);
  EXPECT_FALSE(worker.take_pending().catch_up);
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Running);
  worker.catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Running);
  worker.rearm_catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::RunningRearmed);
  EXPECT_EQ(worker.pending_count(), 1u);
  worker.finish_catch_up(/*learning_on=*/true);
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Requested);
  ASSERT_TRUE(worker.take_pending().catch_up);
  worker.finish_catch_up(/*learning_on=*/true);
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Done);
  worker.catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Done);
  worker.rearm_catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Requested);
  ASSERT_TRUE(worker.take_pending().catch_up);
  worker.finish_catch_up(/*learning_on=*/false);
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Idle);
  worker.catch_up();
  EXPECT_EQ(worker.catch_up_state(), CatchUpState::Requested);
}

// Two queued jobs and a wanted pass count 3; taken, the pass counts 1 until its jobs are added.
TEST(MemoryQueue, PendingCountHoldsQueuedWantedAndInFlightWork) {
  MemoryWorker worker("m");
  worker.enqueue(job("/s/a", 1));
  worker.enqueue(job("/s/b", 1));
  worker.catch_up();
  EXPECT_EQ(worker.pending_count(), 3u);
  auto taken = worker.take_pending();
  worker.add_in_flight(1);  // the pass
  EXPECT_EQ(worker.pending_count(), 1u);
  worker.finish_in_flight();
  worker.add_in_flight(taken.jobs.size());
  EXPECT_EQ(worker.pending_count(), 2u);
  worker.finish_in_flight();
  EXPECT_EQ(worker.pending_count(), 1u);
  worker.finish_in_flight();
  EXPECT_EQ(worker.pending_count(), 0u);
}

// A wake-up given while nobody waits is kept for the next wait; several are one.
TEST(MemoryQueue, WakeUpsAreKeptAndCollapse) {
  dovek_async::Runtime rt(1, 1);
  MemoryWorker worker("m");
  worker.catch_up();
  worker.enqueue(job("/s/a", 1));
  dovek_async::block_on(rt.executor(), worker.wait_for_work());
  auto second = dovek_async::spawn(rt.executor(), worker.wait_for_work());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second.is_finished());
  worker.rearm_catch_up();
  second.wait();
}

// Owned by a loop that is busy, the worker takes changes from another thread without waiting,
// counts them pending at once, and makes them on the loop in the order they were given.
TEST(MemoryQueue, ChangesFromAnotherThreadAreMadeOnTheOwnerLoopInOrder) {
  dovek_async::Runtime rt(1, 1);
  const auto loop = rt.loop();
  MemoryWorker worker("m", loop);
  std::promise<void> release;
  dovek_async::post(loop, [held = release.get_future().share()] { held.wait(); });
  worker.enqueue(job("/s/a", 50));
  worker.set_foreground_model("kimi-k3");
  worker.enqueue(job("/s/a", 30));
  worker.catch_up();
  EXPECT_GT(worker.pending_count(), 0u);
  release.set_value();

  MemoryWorker::Taken taken;
  std::string model;
  auto on_loop = [](const MemoryWorker& w, MemoryWorker::Taken& out, std::string& m) -> dovek_async::Async<void> {
    out = w.take_pending();
    m = w.memory_model();
    co_return;
  };
  dovek_async::block_on(loop.executor(), on_loop(worker, taken, model));
  EXPECT_TRUE(taken.catch_up);
  ASSERT_EQ(taken.jobs.size(), 1u);
  EXPECT_EQ(taken.jobs.begin()->second.observed_len, 30u);
  EXPECT_EQ(model, "deepseek-v4.1-flash-1017");
  EXPECT_EQ(worker.pending_count(), 0u);
}

}  // namespace

}  // namespace dovek_runtime
