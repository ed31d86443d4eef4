/*
 * Runs `open_link` with a fake launcher on a runtime's blocking pool and checks that its success
 * and its error text both come back unchanged.
 */
#include "dovek-app-server/blocking_steps.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/runtime.h"
#include "async/task.h"

namespace dovek_app_server::blocking_steps {
namespace {

TEST(OpenLink, TheLaunchersResultComesBackFromThePool) {
  dovek_async::Runtime rt(1, 1);
  std::thread::id caller = std::this_thread::get_id(), ran;
  std::string opened;
  // Captures the test's locals by reference, so each `wait()` below must return before they are
  // read or go away.
  auto launcher = [&](const std::string& url) -> std::expected<void, std::string> {
    ran = std::this_thread::get_id();
    opened = url;
    if (url.starts_with("bad:")) return std::unexpected("xdg-open exited with status 4");
    return {};
  };
  auto ok =
      dovek_async::spawn(rt.executor(), open_link(rt.blocking_executor(), launcher, "https://example.test/")).wait();
  EXPECT_TRUE(ok);
  EXPECT_EQ(opened, "https://example.test/");
  EXPECT_NE(ran, caller);
  auto refused = dovek_async::spawn(rt.executor(), open_link(rt.blocking_executor(), launcher, "bad:x")).wait();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "xdg-open exited with status 4");
}

}  // namespace
}  // namespace dovek_app_server::blocking_steps
