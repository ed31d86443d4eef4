// A plain stdio server's standard error, appended line by line to its log file.

#include "dovek-mcp/client/stderr.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "log/log.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_mcp::client {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;

// Sets the file-creation mask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class StderrForwarderTest : public ::testing::Test {
 protected:
  StderrForwarderTest() { ::signal(SIGPIPE, SIG_IGN); }

  // Feeds `input` to a forwarder through a pipe and waits for the forwarder to end: at the end
  // of the input, or, when `stops` is set, on its own, after which the pipe must be closed (the
  // input is then long enough to fill the pipe).
  void forward(const std::string& input, const fs::path& log, bool stops = false) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    dovek_fs::file::Fd read_end(fds[0]), write_end(fds[1]);
    bool refused = false;
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(write_end.get(), rest.data(), rest.size());
        if (n < 0) {
          refused = errno == EPIPE;
          return;
        }
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
    auto task =
        dovek_async::spawn(rt_.executor(), forward_stderr(rt_.blocking_executor(), "docs", std::move(read_end), log));
    if (stops) {
      task.wait();
      writer.join();
      EXPECT_TRUE(refused) << "the pipe was read on after the forwarder ended";
    } else {
      writer.join();
      (void)write_end.close();
      task.wait();
    }
  }

  dovek_async::Runtime rt_{2};
  dovek_testing::TempDir dir_;
};

TEST_F(StderrForwarderTest, EveryLineBecomesOneLogLine) {
  const std::string long_line = "a" + [] {
    std::string s;
    while (s.size() < 3 * kHeldStderrLineBytes) s += "\xc3\xa9";  // é, cut across reads
    return s;
  }();
  struct Case {
    std::string name, before, input, log;
  };
  const Case cases[] = {
      {"crlf then a last line without a line end", "old\n", "a\r\nb", "old\na\nb\n"},
      {"empty lines stay", "", "a\n\nb\n", "a\n\nb\n"},
      {"only the carriage return at the line end goes", "", "a\r\r\nb\rc\n", "a\r\nb\rc\n"},
      {"a last line keeps its carriage return", "", "x\ntail\r", "x\ntail\r\n"},
      {"nothing written", "", "", ""},
      {"a line longer than the read buffer", "", std::string(20000, 'z') + "\n", std::string(20000, 'z') + "\n"},
      {"a line longer than what is held", "", long_line + "\r\n" + "next", long_line + "\nnext\n"},
      {"the log is never cut", std::string(3 << 20, 'o'), "new\n", std::string(3 << 20, 'o') + "new\n"},
  };
  for (const auto& k : cases) {
    fs::path log = dir_.path() / "docs.log";
    fs::remove(log);
    if (!k.before.empty()) std::ofstream(log, std::ios::binary) << k.before;
    dovek_log::Capture capture;
    forward(k.input, log);
    EXPECT_EQ(read_file(log), k.log) << k.name;
    EXPECT_TRUE(fs::exists(log)) << k.name;
    EXPECT_TRUE(capture.events().empty()) << k.name;
  }
}

TEST_F(StderrForwarderTest, FailuresEndTheForwardingWithTheirEvent) {
  const fs::path fifo = dir_.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    fs::path log;
    std::string input, logged;
    dovek_log::Event event;
  };
  const Case cases[] = {
      {"a line that is not UTF-8",
       dir_.path() / "docs.log",
       "ok\nbad \xff\nafter\n",
       "ok\n",
       {dovek_log::Level::Debug,
        "dovek_mcp::client",
        "MCP stderr read failed",
        {{"server", "docs"}, {"error", "stream did not contain valid UTF-8"}}}},
      {"a log in a missing folder",
       dir_.path() / "missing" / "docs.log",
       "line\n",
       "",
       {dovek_log::Level::Warn,
        "dovek_mcp::client",
        "MCP stderr log open failed",
        {{"server", "docs"}, {"error", "No such file or directory (os error 2)"}}}},
      {"a log that takes no bytes",
       "/dev/full",
       "line\n",
       "",
       {dovek_log::Level::Debug,
        "dovek_mcp::client",
        "MCP stderr log write failed",
        {{"server", "docs"}, {"error", "No space left on device (os error 28)"}}}},
      {"a log that is a FIFO nobody reads",
       fifo,
       "line\n",
       "",
       {dovek_log::Level::Warn,
        "dovek_mcp::client",
        "MCP stderr log open failed",
        {{"server", "docs"}, {"error", "No such device or address (os error 6)"}}}},
  };
  for (const auto& k : cases) {
    dovek_log::Capture capture;
    // Enough after the failing line to fill the pipe; forwarded, it would add empty lines.
    forward(k.input + std::string(1 << 20, '\n'), k.log, /*stops=*/true);
    if (k.log != "/dev/full" && k.log != fifo) {
      EXPECT_EQ(read_file(k.log), k.logged) << k.name;
    }
    EXPECT_EQ(capture.events(), std::vector<dovek_log::Event>{k.event}) << k.name;
  }
}

// Appending to the log may wait (a slow file system), as its open may: while the blocking pool's
// only thread is held, a line the server writes waits there, and the runtime's thread stays free.
TEST_F(StderrForwarderTest, WritesOfTheLogGoToTheBlockingPool) {
  dovek_async::Runtime rt(1, 1);
  const fs::path log = dir_.path() / "docs.log";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  dovek_fs::file::Fd read_end(fds[0]), write_end(fds[1]);
  auto task =
      dovek_async::spawn(rt.executor(), forward_stderr(rt.blocking_executor(), "docs", std::move(read_end), log));
  ASSERT_TRUE(dovek_testing::wait_until([&] { return fs::exists(log); }));
  std::promise<void> release;
  std::promise<void> held;
  dovek_async::post(rt.blocking_executor(), [&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  ASSERT_EQ(::write(write_end.get(), "abc\n", 4), 4);
  const bool written_while_held =
      dovek_testing::wait_until([&] { return fs::file_size(log) > 0; }, std::chrono::milliseconds(300));
  release.set_value();
  EXPECT_FALSE(written_while_held);
  (void)write_end.close();
  task.wait();
  EXPECT_EQ(read_file(log), "abc\n");
}

TEST_F(StderrForwarderTest, NewLogTakesTheUmaskAndAnOldOneKeepsItsMode) {
  Umask mask(027);
  fs::path fresh = dir_.path() / "fresh.log";
  forward("a\n", fresh);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fs::path old = dir_.path() / "old.log";
  std::ofstream(old) << "x\n";
  ASSERT_EQ(::chmod(old.c_str(), 0604), 0);
  forward("a\n", old);
  ASSERT_EQ(::stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(old), "x\na\n");
}

}  // namespace
}  // namespace dovek_mcp::client
