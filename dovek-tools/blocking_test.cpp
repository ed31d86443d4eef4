/*
 * Runs work through `run` on three routes (a post that runs the job at once, one that discards it,
 * and none at all) and compares the answer with the way the work ended.
 */
#include "dovek-tools/blocking.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_tools::blocking {
namespace {

TEST(BlockingRun, TellsHowTheWorkEnded) {
  dovek_async::Runtime rt{1};
  auto ran = [&](registry::BlockingPost post, std::function<void()> work) {
    return dovek_async::spawn(rt.executor(), run(post, "blocking-test", std::move(work))).wait();
  };
  registry::BlockingPost inline_post = [](std::function<void()> job) { job(); };
  // Discarding the job destroys its Ending, whose destructor reports the drop, so the wait still
  // ends.
  registry::BlockingPost dropping_post = [](std::function<void()>) {};
  bool done = false;
  EXPECT_EQ(ran(inline_post, [&] { done = true; }), std::nullopt);
  EXPECT_TRUE(done);
  EXPECT_EQ(ran(nullptr, [] {}), std::nullopt);
  EXPECT_EQ(ran(inline_post, [] { throw std::runtime_error("disk vanished"); }), "disk vanished");
  EXPECT_EQ(ran(nullptr, [] { throw std::runtime_error("disk vanished"); }), "disk vanished");
  EXPECT_EQ(ran(dropping_post, [] {}), "the blocking work was dropped before it finished");
}

}  // namespace
}  // namespace dovek_tools::blocking
