/*
 * Checks that a server taken out of its ChatHost shuts down the installed session exactly once and
 * leaves the hub with no sessions, using a fake session that counts its shutdowns.
 */
#include "dovek-cli/cmd/chat/host.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/session_testing.h"

namespace velmora::cmd::chat::host {
namespace {

TEST(HubTerminalServerTest, EndingTheServerShutsItsSessionsDown) {
  dovek_async::Runtime rt(1, 1);
  auto hub = dovek_app_server::hub::SessionHub::with_idle_timeout(dovek_app_server::hub::kIdleTimeout);
  auto session = std::make_shared<dovek_app_server::testing::FakeSession>("t1", "s1", "acct");
  hub->install(session);
  ChatHost chat(dovek_config::paths::Paths::from_root("/state").value());
  chat.server = std::make_unique<HubTerminalServer>(hub);
  auto server = chat.take_server();
  // Waiting here keeps the server alive until its shutdown coroutine ends.
  dovek_async::spawn(rt.executor(), server->shutdown_hub()).wait();
  EXPECT_EQ(session->shut_downs, 1);
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

}  // namespace
}  // namespace velmora::cmd::chat::host
