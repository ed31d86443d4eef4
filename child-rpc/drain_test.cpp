/*
 * Pushes 4 MiB through a pipe from a second thread and drains it in two passes over one stream:
 * the first ends when the taker refuses more, the second has no taker and runs until the writer
 * closes its end.
 */
#include "child-rpc/drain.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"

namespace dovek_child_rpc {
namespace {

// The taker sees the first bytes; what it no longer wants is still read to the end, so a
// writer of far more than a pipe holds finishes.
TEST(Drain, TakesWhatIsWantedAndReadsTheRestToTheEnd) {
  dovek_async::Runtime rt(1);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string output(4 << 20, 'e');
  bool all_written = false;
  std::thread writer([&] {
    std::string_view rest = output;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n < 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // A plain bool is enough, as the test reads it only after `join()`.
    all_written = true;
    ::close(fds[1]);
  });
  auto stream = std::make_unique<dovek_async::FdStream>(rt.executor(), fds[0]);
  std::string taken;
  auto first = dovek_async::spawn(rt.executor(), drain(*stream,
                                                       [&taken](std::string_view bytes) {
                                                         taken.append(bytes);
                                                         // The piece that reaches 10 bytes is kept whole, so
                                                         // `taken` can be far longer than 10, and the check
                                                         // below compares a prefix of its actual length.
                                                         return taken.size() < 10;
                                                       }))
                   .wait();
  EXPECT_EQ(first.how, Drained::How::Stopped);
  EXPECT_GE(taken.size(), 10u);
  EXPECT_EQ(taken, output.substr(0, taken.size()));
  auto rest = dovek_async::spawn(rt.executor(), drain(*stream)).wait();
  EXPECT_EQ(rest.how, Drained::How::End);
  writer.join();
  EXPECT_TRUE(all_written);
  rt.block_on([&stream] { stream.reset(); });
}

}  // namespace
}  // namespace dovek_child_rpc
