/*
 * Runs FdStream over real pipes on a small runtime: one test reads written bytes through to the
 * end, the other aborts a task whose read has no data to take.
 */
#include "async/fd_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

// What was written arrives in pieces, then the end, with no error.
TEST(FdStreamTest, ReadsAPipeToItsEnd) {
  Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto body = [&]() -> Async<std::string> {
    auto ex = co_await current_executor();
    FdStream in(ex, fds[0]);
    {
      // The inner scope closes the write end before reading starts; were it still open, the loop
      // below would never meet the end.
      FdStream out(ex, fds[1]);
      auto write = out.write_all("hello, pipe");
      auto w = co_await std::move(write);
      if (w.error || w.bytes != 11) co_return "short write";
    }
    std::string got;
    // Smaller than the 11 bytes sent, so several reads are needed, for instance 4, 4 and 3, before
    // the end.
    char buf[4];
    for (;;) {
      auto read = in.read_some(buf, sizeof buf);
      auto r = co_await std::move(read);
      if (r.end) break;
      if (r.error) co_return "error: " + r.error.message();
      got.append(buf, r.bytes);
    }
    co_return got;
  };
  EXPECT_EQ(spawn(rt.executor(), body()).wait(), "hello, pipe");
}

// Aborting the task wakes its pending read, which reports the cancellation as a value.
TEST(FdStreamTest, AnAbortedReadReportsCancelled) {
  Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto body = [&]() -> Async<bool> {
    FdStream in(co_await current_executor(), fds[0]);
    char buf[4];
    auto read = in.read_some(buf, sizeof buf);
    auto r = co_await std::move(read);
    // Nothing is written and fds[1] stays open until after the wait, so neither data nor an end
    // can finish this read.
    co_return r.cancelled() && !r.end && r.bytes == 0;
  };
  auto task = spawn(rt.executor(), body());
  task.abort();
  EXPECT_TRUE(task.wait());
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_async
