#include "dovek-cli/cmd/app_server/shutdown_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/hub.h"

namespace velmora::cmd::app_server::daemon {
namespace {

using dovek_app_server::daemon::ShutdownFlag;
namespace hub = dovek_app_server::hub;

TEST(ShutdownWatch, TheEndOfTheWatchedProcessSetsTheFlag) {
  dovek_async::Runtime rt(2, 1);
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    std::_Exit(0);
  }
  ShutdownFlag flag;
  auto watch = dovek_async::spawn(rt.executor(),
                                  watch_shutdown(hub::SessionHub::with_idle_timeout(hub::kIdleTimeout), flag, child));
  EXPECT_FALSE(flag.is_set());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  watch.wait();
  EXPECT_TRUE(flag.is_set());
}

TEST(ShutdownWatch, TheHubsStopSetsTheFlag) {
  dovek_async::Runtime rt(2, 1);
  auto h = hub::SessionHub::with_idle_timeout(hub::kIdleTimeout);
  ShutdownFlag flag;
  auto watch = dovek_async::spawn(rt.executor(), watch_shutdown(h, flag, std::nullopt));
  h->raise_stop();
  watch.wait();
  EXPECT_TRUE(flag.is_set());
}

TEST(ShutdownWatch, EndsWhenTheFlagIsSetElsewhere) {
  dovek_async::Runtime rt(2, 1);
  ShutdownFlag flag;
  auto watch = dovek_async::spawn(rt.executor(), watch_shutdown(nullptr, flag, std::nullopt));
  flag.set();
  watch.wait();
}

// The accept loops' flag follows the stop flag, set before the wait began or after.
TEST(StopWait, SetsTheAcceptingFlagOnceTheDaemonIsToStop) {
  dovek_async::Runtime rt(2, 1);
  ShutdownFlag early;
  early.set();
  ShutdownFlag accepting_early;
  dovek_async::spawn(rt.executor(), stop_wait(early, accepting_early)).wait();
  EXPECT_TRUE(accepting_early.is_set());

  ShutdownFlag stop;
  ShutdownFlag accepting;
  auto wait = dovek_async::spawn(rt.executor(), stop_wait(stop, accepting));
  auto settled = dovek_async::spawn(rt.executor(), dovek_async::sleep_for(std::chrono::milliseconds(50)));
  settled.wait();
  EXPECT_FALSE(accepting.is_set());
  stop.set();
  wait.wait();
  EXPECT_TRUE(accepting.is_set());
}

}  // namespace
}  // namespace velmora::cmd::app_server::daemon
