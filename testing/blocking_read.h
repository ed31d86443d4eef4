#pragma once

// The shell clears O_NONBLOCK on a terminal's open file, which every process on the terminal
// holds, while the program that reads it is stopped. A read started after that must wait on its
// loop, not block the loop's one thread inside read(2).

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "async/runtime.h"
#include "async/task.h"
#include "fs/file.h"
#include "testing/wait_until.h"

namespace dovek_testing {

// Clears O_NONBLOCK on `in`, starts `read()` on `rt`'s loop and checks that another task still
// runs there, then writes "b" to `out`, which ends a read that blocked so that the test ends
// either way. Returns whether the loop stayed free, and what the read gave.
template <class Read>
auto read_once_made_blocking(dovek_async::Runtime& rt, int in, int out, Read read) {
  const int flags = ::fcntl(in, F_GETFL);
  EXPECT_GE(flags, 0);
  EXPECT_EQ(::fcntl(in, F_SETFL, flags & ~O_NONBLOCK), 0);
  auto pending = dovek_async::spawn(rt.executor(), read());
  std::atomic<bool> ran{false};
  auto other = [&]() -> dovek_async::Async<void> {
    ran = true;
    co_return;
  };
  auto beside = dovek_async::spawn(rt.executor(), other());
  const bool loop_free = wait_until([&] { return ran.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(dovek_fs::file::write_all(out, "b").has_value());
  beside.wait();
  return std::pair{loop_free, pending.wait()};
}

}  // namespace dovek_testing
