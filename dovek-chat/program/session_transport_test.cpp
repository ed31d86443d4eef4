// A session client on an app-server in this process, through the two pumps.

#include "dovek-chat/program/session_transport.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/daemon_link.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace velmora::cmd::session_transport {
namespace {

using dovek_app_server::server::Origin;
using dovek_app_server::server::Server;
using dovek_app_server::server::ServerName;

// The runtime is a member of the derived class, so it is destroyed before the base class and its
// temporary home.
class SessionTransportTest : public dovek_testing::TempHomeTest {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  // Each call creates a separate server on the test's state root, named "terminal"; the first test
  // reads that name back from the reply to initialize.
  std::shared_ptr<Server> server() {
    auto s = Server::create(*dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, nullptr,
                            Origin{.name = ServerName::from("terminal"), .hub = nullptr, .memory = nullptr},
                            rt.blocking_executor());
    EXPECT_TRUE(s);
    return *s;
  }

  dovek_async::Runtime rt{2, 1};
};

TEST_F(SessionTransportTest, RequestsAndRepliesCrossThePumps) {
  auto connected = run(connect(server()));
  ASSERT_TRUE(connected) << connected.error().display();
  auto init = run(chat::daemon_link::initialize(std::nullopt, connected->client));
  ASSERT_TRUE(init) << init.error().to_string();
  EXPECT_EQ(init->protocol_version, 52);
  EXPECT_EQ(init->server->name, "terminal");
  // A second request on the same connection, answered in turn.
  dovek_protocol::v1::Request again;
  // No suggestion was requested on this connection, and the cancel is still expected to be
  // accepted.
  again.set_prompt_suggestion_cancel_request();
  auto second = run(connected->client.request(std::move(again)));
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(second->accepted());
  EXPECT_TRUE(second->accepted()->accepted);
}

TEST_F(SessionTransportTest, ClosingTheClientEndsTheConnection) {
  auto connected = run(connect(server()));
  ASSERT_TRUE(connected) << connected.error().display();
  // The task handle is moved out first because the block below destroys the rest of the InProcess,
  // client and notifications included, at its closing brace. Left inside, the handle would go with
  // them and there would be nothing to join.
  auto task = std::move(connected->connection);
  { [[maybe_unused]] auto gone = std::move(*connected); }
  // The outbound pump ends with the client's channel, and the server's input with it.
  auto ended = dovek_async::spawn(rt.executor(), task.join()).wait();
  // The wait above has no time limit, so a connection that stayed open would show as a hanging
  // test, not as a failed expectation.
  EXPECT_TRUE(ended) << ended.error().to_string();
}

}  // namespace
}  // namespace velmora::cmd::session_transport
