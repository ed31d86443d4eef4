#include "dovek-tui/alt_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace dovek_tui::alt_screen {
namespace {

// The terminal's output shares its open file with the input that the event loop reads without
// blocking: a terminal that takes no more bytes for now (it is busy drawing a fast stream) is
// waited for on entering the alternate screen and on leaving it, where a failed leave would keep
// the chat on the alternate screen.
TEST(AltScreenGuard, ATerminalThatTakesNoMoreBytesForNowIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // As full as the terminal's buffer after a long frame.
  const std::string block(4096, 'x');
  size_t filled = 0;
  for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;) filled += static_cast<size_t>(n);
  ASSERT_EQ(errno, EAGAIN);
  std::string seen;
  // Reads what comes, a while after the write began; a write given up leaves it short.
  auto drain = [&](size_t want) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[8192];
    while (seen.size() < want && std::chrono::steady_clock::now() < give_up) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  const std::string entered = "\x1b[?1049h\x1b[?25l";
  const std::string left = "\x1b[?1049l\x1b[?25h";
  {
    std::thread reader(drain, filled + entered.size());
    auto guard = AltScreenGuard::enter(fds[1]);
    reader.join();
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(seen.substr(filled), entered);
    // Full again before the guard goes.
    seen.clear();
    filled = 0;
    for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;) filled += static_cast<size_t>(n);
    std::thread leaver(drain, filled + left.size());
    { auto gone = std::move(*guard); }
    leaver.join();
  }
  EXPECT_EQ(seen.substr(filled), left);
  EXPECT_EQ(holders().load(), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_tui::alt_screen
