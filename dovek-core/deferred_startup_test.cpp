/*
 * Checks that racing and later launches of one worker share a single run and its outcome, for
 * success and failure alike.
 */
#include "dovek-core/deferred_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <string>
#include <thread>

#include "async/runtime.h"

namespace dovek_core::deferred_startup {
namespace {

using Outcome = std::expected<std::string, std::string>;

TEST(DeferredWorker, RunsOnceAndEveryWaiterSharesTheOutcome) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    dovek_async::Runtime runtime(1, 2);
    DeferredWorker<Outcome> worker;
    std::atomic<int> runs{0};
    auto prepare = [&]() -> Outcome {
      ++runs;
      if (fails) return std::unexpected("no context");
      return "context";
    };
    std::shared_future<Outcome> a, b;
    // Either thread may make the first call; the other waits inside call_once until the shared
    // future is set.
    std::thread other([&] { b = worker.spawn_worker(runtime, prepare); });
    a = worker.spawn_worker(runtime, prepare);
    // The other thread writes b, so the join has to come before b is read.
    other.join();
    auto later = worker.spawn_worker(runtime, prepare);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(later.get(), a.get());
    EXPECT_EQ(a.get().has_value(), !fails);
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace dovek_core::deferred_startup
