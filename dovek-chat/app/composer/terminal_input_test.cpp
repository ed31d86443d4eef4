#include "dovek-chat/app/composer/terminal_input.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "testing/blocking_read.h"

namespace dovek_chat::app::composer::terminal_input {
namespace {

namespace input = dovek_tui::custom_terminal::input;

// The shell clears O_NONBLOCK on the terminal it shares with the chat while the chat is stopped;
// the chat's next read must still wait on the loop, not block the loop's one thread inside read.
TEST(TerminalInput, AReadWaitsOnTheLoopWhenTheSharedFileWasMadeBlocking) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalInput in(rt.executor(), fds[0]);
  auto next_key = [&]() -> dovek_async::Async<std::optional<input::Event>> {
    auto next = in.next();
    co_return co_await std::move(next);
  };

  ASSERT_EQ(::write(fds[1], "a", 1), 1);
  ASSERT_TRUE(dovek_async::spawn(rt.executor(), next_key()).wait().has_value());

  auto [loop_free, key] = dovek_testing::read_once_made_blocking(rt, fds[0], fds[1], next_key);
  EXPECT_TRUE(loop_free);
  ASSERT_TRUE(key.has_value());
  const auto* k = std::get_if<input::Key>(&*key);
  ASSERT_NE(k, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A paste whose end marker never comes is not lost when the input ends: what came is the paste.
TEST(TerminalInput, APasteCutOffByTheEndOfInputIsThePasteOfWhatCame) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalInput in(rt.executor(), fds[0]);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "\x1b[200~ab\rc\x1b[2", 13), 13);
  ::close(fds[1]);
  auto next_event = [&]() -> dovek_async::Async<std::optional<input::Event>> {
    auto next = in.next();
    co_return co_await std::move(next);
  };
  auto first = dovek_async::spawn(rt.executor(), next_event()).wait();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, input::Event(input::Paste{.text = "ab\rc\x1b[2"}));
  EXPECT_FALSE(dovek_async::spawn(rt.executor(), next_event()).wait().has_value());
}

// A caller that stops waiting (another source won its race) does not give a paste up: the paste
// goes on with the next call and comes whole.
TEST(TerminalInput, ACancelledWaitLeavesAPasteOpen) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalInput in(rt.executor(), fds[0]);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "\x1b[200~ab", 8), 8);
  std::optional<std::optional<input::Event>> early;
  auto beside = [&]() -> dovek_async::Async<size_t> {
    auto race = dovek_async::first_of(dovek_async::into(in.next(), early),
                                      dovek_async::sleep_for(std::chrono::milliseconds(50)));
    co_return co_await std::move(race);
  };
  EXPECT_EQ(dovek_async::spawn(rt.executor(), beside()).wait(), 1u);
  EXPECT_FALSE(early.has_value());
  ASSERT_EQ(::write(fds[1], "c\x1b[201~", 7), 7);
  auto next_event = [&]() -> dovek_async::Async<std::optional<input::Event>> {
    auto next = in.next();
    co_return co_await std::move(next);
  };
  auto got = dovek_async::spawn(rt.executor(), next_event()).wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, input::Event(input::Paste{.text = "abc"}));
  ::close(fds[1]);
}

// A lone Esc is told once its short wait has run out since it was read, also to a caller whose
// every wait another source ends sooner (the app's events of a fast stream): each call waits only
// what is left of that time, not the whole wait anew.
TEST(TerminalInput, ALoneEscIsToldToACallerCutShortEveryTime) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TerminalInput in(rt.executor(), fds[0]);
  ::close(fds[0]);
  ASSERT_EQ(::write(fds[1], "\x1b", 1), 1);
  std::optional<std::optional<input::Event>> got;
  auto cut_short = [&]() -> dovek_async::Async<size_t> {
    auto race = dovek_async::first_of(dovek_async::into(in.next(), got), dovek_async::sleep_for(kEscWait / 3));
    co_return co_await std::move(race);
  };
  for (int calls = 0; calls < 30 && !got; ++calls) (void)dovek_async::spawn(rt.executor(), cut_short()).wait();
  ASSERT_TRUE(got.has_value()) << "the Esc stayed pending";
  ASSERT_TRUE(got->has_value());
  const auto* key = std::get_if<input::Key>(&**got);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->code, input::KeyCode::Esc);
  ::close(fds[1]);
}

// With no descriptor left to copy the terminal from, the input is one that has ended, not a fault.
TEST(TerminalInput, WithoutADescriptorToCopyTheInputHasEnded) {
  dovek_async::Runtime rt(1, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  std::optional<TerminalInput> in;
  bool threw = false;
  try {
    in.emplace(rt.executor(), fds[0]);
  } catch (...) {
    threw = true;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_FALSE(threw);
  EXPECT_TRUE(in->ended());
  auto next_event = [&]() -> dovek_async::Async<std::optional<input::Event>> {
    auto next = in->next();
    co_return co_await std::move(next);
  };
  EXPECT_FALSE(dovek_async::spawn(rt.executor(), next_event()).wait().has_value());
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace dovek_chat::app::composer::terminal_input
