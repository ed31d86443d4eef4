// A managed server's standard error when its log cannot be had at once or at all.

#include "dovek-mcp/managed_stderr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp::managed_stderr {
namespace {

namespace fs = std::filesystem;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = dovek_fs::file::Fd(fds[0]);
    write_end = dovek_fs::file::Fd(fds[1]);
  }
  dovek_fs::file::Fd read_end, write_end;
};

// Without its log the output is still read to its end: the server never stalls on a full pipe.
TEST(ManagedStderrTest, ALogInAMissingFolderWarnsOnceAndTheOutputIsStillRead) {
  ::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(2, 1);
  dovek_testing::TempDir dir;
  const fs::path log = dir.path() / "missing" / "chrome.log";
  dovek_log::Capture capture;
  Pipe pipe;
  // Far more than a pipe holds, so the writer ends only when it is all read.
  const std::string output(4 * kLogLimit, 'e');
  bool all_written = false;
  std::thread writer([&] {
    std::string_view rest = output;
    while (!rest.empty()) {
      ssize_t n = ::write(pipe.write_end.get(), rest.data(), rest.size());
      if (n < 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    all_written = true;
    (void)pipe.write_end.close();
  });
  dovek_async::spawn(rt.executor(), forward(rt.blocking_executor(), log, std::move(pipe.read_end), "chrome")).wait();
  writer.join();
  EXPECT_TRUE(all_written);
  EXPECT_FALSE(fs::exists(log.parent_path()));
  const dovek_log::Event warned{dovek_log::Level::Warn,
                                "dovek_mcp::managed_stderr",
                                "managed MCP stderr log failed",
                                {{"server", "chrome"}, {"error", "No such file or directory (os error 2)"}}};
  EXPECT_EQ(capture.events(), std::vector<dovek_log::Event>{warned});
}

// Opening the log may wait (here a FIFO nobody reads yet); it waits on the blocking pool while
// the runtime's only thread goes on with other work.
TEST(ManagedStderrTest, AnOpenThatWaitsHoldsNoRuntimeThread) {
  dovek_async::Runtime rt(1, 1);
  dovek_testing::TempDir dir;
  const fs::path log = dir.path() / "chrome.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  Pipe pipe;
  auto forwarding =
      dovek_async::spawn(rt.executor(), forward(rt.blocking_executor(), log, std::move(pipe.read_end), "chrome"));
  std::promise<void> ran;
  auto other = ran.get_future();
  dovek_async::post(rt.executor(), [&ran] { ran.set_value(); });
  const bool free = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A reader lets the open finish either way, so the forwarder can end.
  dovek_fs::file::Fd reader(::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  (void)pipe.write_end.close();
  forwarding.wait();
  other.wait();
  EXPECT_TRUE(free);
}

// Writing the log may wait too (a slow file system): the writes go to the blocking pool, so while
// its only thread is held, what the server writes waits there and reaches the log once it is free.
TEST(ManagedStderrTest, WritesOfTheLogGoToTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  dovek_testing::TempDir dir;
  const fs::path log = dir.path() / "chrome.log";
  Pipe pipe;
  auto forwarding =
      dovek_async::spawn(rt.executor(), forward(rt.blocking_executor(), log, std::move(pipe.read_end), "chrome"));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return fs::exists(log); }));
  std::promise<void> release;
  std::promise<void> held;
  dovek_async::post(rt.blocking_executor(), [&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  ASSERT_EQ(::write(pipe.write_end.get(), "abc", 3), 3);
  const bool written_while_held =
      dovek_testing::wait_until([&] { return fs::file_size(log) > 0; }, std::chrono::milliseconds(300));
  release.set_value();
  EXPECT_FALSE(written_while_held);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return dovek_testing::read_file(log) == "abc"; }));
  (void)pipe.write_end.close();
  forwarding.wait();
  EXPECT_EQ(dovek_testing::read_file(log), "abc");
}

// The program's end cancels the copy of a server that still runs: what was written is in the log
// and nothing is told as a failure.
TEST(ManagedStderrTest, ACopyCancelledAtTheEndIsNoFailure) {
  // Cancelled while the log is being written, and while what follows the limit is drained.
  const std::string past_limit(kLogLimit + 1, 'x');
  for (const std::string& output : {std::string("hello\n"), past_limit}) {
    dovek_async::Runtime rt(1, 1);
    dovek_testing::TempDir dir;
    const fs::path log = dir.path() / "computer-use.log";
    const std::string logged =
        output.size() > kLogLimit ? output.substr(0, kLogLimit) + std::string(kLimitMarker) : output;
    dovek_log::Capture capture;
    Pipe pipe;
    std::thread writer([&] {
      for (size_t at = 0; at < output.size();) {
        ssize_t n = ::write(pipe.write_end.get(), output.data() + at, output.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
      }
    });
    auto forwarding = dovek_async::spawn(
        rt.executor(), forward(rt.blocking_executor(), log, std::move(pipe.read_end), "computer-use"));
    ASSERT_TRUE(dovek_testing::wait_until([&] { return dovek_testing::read_file(log) == logged; })) << output.size();
    writer.join();
    forwarding.abort();
    try {
      forwarding.wait();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(dovek_testing::read_file(log), logged);
    EXPECT_TRUE(capture.events().empty()) << output.size() << ": " << capture.events().front().message;
  }
}

}  // namespace
}  // namespace dovek_mcp::managed_stderr
