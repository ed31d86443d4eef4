#include "dovek-app-server/tooling/session_mcp.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-mcp/manager.h"
#include "testing/temp_home.h"

namespace dovek_app_server::tooling {
namespace {

class SessionMcpTest : public ::testing::Test {
 protected:
  dovek_testing::TempDir dir;
  SessionMcp mcp = SessionMcp::pending(dovek_config::paths::Paths::from_root(dir.path()).value(), "s1", std::nullopt);
};

// An install raises the epoch and makes the state ready; the launch task's closing `stopped`
// leaves it so, and an update from the tool set before a newer install is dropped.
TEST_F(SessionMcpTest, ANewerToolSetWinsOverAnOlderOnesUpdates) {
  auto first = std::make_shared<const McpManager>();
  const uint64_t old_epoch = mcp.install(first);
  EXPECT_EQ(old_epoch, 1u);
  mcp.stopped();
  EXPECT_EQ(mcp.published().state, McpState::Ready);
  EXPECT_EQ(mcp.current(), first);

  auto second = std::make_shared<const McpManager>();
  EXPECT_EQ(mcp.install(second), 2u);
  mcp.update_if_current(old_epoch, std::make_shared<const McpManager>());
  EXPECT_EQ(mcp.current(), second);
  auto refreshed = std::make_shared<const McpManager>();
  mcp.update_if_current(2, refreshed);
  EXPECT_EQ(mcp.current(), refreshed);
  EXPECT_EQ(mcp.published().epoch, 2u);  // an update does not raise it
}

// A wait for the launch ends when it fails: `stopped` turns a pending state unavailable, and the
// listener hears of every store.
TEST_F(SessionMcpTest, AWaitEndsWhenTheLaunchStops) {
  dovek_async::Runtime rt{1, 1};
  int heard = 0;
  mcp.listen([&heard] { ++heard; });
  auto waiting = dovek_async::spawn(rt.executor(), reload_session_mcp(mcp));
  EXPECT_NE(mcp.current(), nullptr);  // pending: an empty manager, never a wait
  mcp.stopped();
  EXPECT_EQ(waiting.wait().state, McpState::Unavailable);
  mcp.stopped();  // no longer pending: nothing stored, nobody told
  EXPECT_EQ(heard, 1);
  mcp.close();
  mcp.publish(McpState::Unavailable);
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace dovek_app_server::tooling
