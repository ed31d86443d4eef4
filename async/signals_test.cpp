#include "async/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_async {
namespace {

// In a child of its own, as the signals are the process's: the first of the watched signals goes
// to `first` on the runtime, each later one to `again` in the handler, never to its default action.
// The child's status tells which ran.
int watch_and_signal(int first_signo, int second_signo) {
  const pid_t child = ::fork();
  if (child != 0) {
    int status = 0;
    (void)::waitpid(child, &status, 0);
    return status;
  }
  Runtime rt(1, 0);
  static std::atomic<int> first{0};
  on_signals_then(
      rt.executor(), {SIGINT, SIGTERM, SIGHUP}, [](int signo) { first.store(signo); },
      +[](int signo) { std::_Exit(100 + signo); });
  (void)::kill(::getpid(), first_signo);
  for (int waited = 0; first.load() == 0 && waited < 5000; ++waited) {
    timespec tick{0, 1'000'000};
    (void)::nanosleep(&tick, nullptr);
  }
  if (first.load() != first_signo) std::_Exit(1);
  (void)::kill(::getpid(), second_signo);
  for (int waited = 0; waited < 5000; ++waited) {
    timespec tick{0, 1'000'000};
    (void)::nanosleep(&tick, nullptr);
  }
  std::_Exit(2);
}

TEST(OnSignalsThen, TheFirstSignalGoesToTheRuntimeAndTheNextToTheHandler) {
  const struct { int first, second; } cases[] = {{SIGINT, SIGINT}, {SIGHUP, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SCOPED_TRACE(c.second);
    const int status = watch_and_signal(c.first, c.second);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 100 + c.second);
  }
}

// A delivery while the handler of the one before runs is neither lost nor left to the default
// action (which would end the child): the handler runs for it too.
TEST(OnEachSignal, ADeliveryWhileTheHandlerRunsComesNext) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Ignored until the watch has it: a delivery that comes before is lost and sent again.
    (void)::signal(SIGUSR1, SIG_IGN);
    Runtime rt(1, 0);
    static std::atomic<int> seen{0};
    auto watch = spawn(rt.executor(), on_each_signal(SIGUSR1, [] {
                         if (seen.fetch_add(1) < 2) (void)::kill(::getpid(), SIGUSR1);
                       }));
    for (int waited = 0; waited < 5000 && seen.load() < 3; ++waited) {
      if (waited % 50 == 0 && seen.load() == 0) (void)::kill(::getpid(), SIGUSR1);
      timespec tick{0, 1'000'000};
      (void)::nanosleep(&tick, nullptr);
    }
    std::_Exit(seen.load() >= 3 ? 0 : 1);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dovek_async
