#include "dovek-app-server/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-protocol/v1/codec.h"
#include "testing/temp_home.h"

namespace dovek_app_server::server {
namespace {

TEST(ServerNameTest, EveryCopyReadsItsOwnCopyOfTheName) {
  ServerName name = ServerName::from("box");
  ServerName copy = name;
  std::string a = name.get();
  a += "!";
  EXPECT_EQ(copy.get(), "box");
  EXPECT_EQ(name.get(), "box");
}

class ServerTest : public dovek_testing::TempHomeTest {
 protected:
  [[nodiscard]] std::expected<std::shared_ptr<Server>, error::Error> make(dovek_async::Runtime& rt) {
    return Server::create(*dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, nullptr,
                          Origin{.name = ServerName::from("box"), .hub = nullptr, .memory = nullptr, .remote = false},
                          rt.blocking_executor());
  }
};

// No installation record can be made where a link to nothing stands in for its folder.
TEST_F(ServerTest, StartFailsWithTheInstallationError) {
  dovek_async::Runtime rt(1, 1);
  const auto folder = state_root() / "app-server";
  std::filesystem::create_symlink(state_root() / "gone", folder);
  auto server = make(rt);
  ASSERT_FALSE(server.has_value());
  ASSERT_TRUE(server.error().get<error::Error::State>() != nullptr);
  EXPECT_EQ(server.error().to_string().rfind("failed to write " + folder.string() + ": ", 0), 0u)
      << server.error().to_string();
}

// Each client has a channel of its own: one that does not read fails alone.
TEST_F(ServerTest, ClientsHaveSeparateChannels) {
  dovek_async::Runtime rt(2, 1);
  auto server = make(rt);
  ASSERT_TRUE(server.has_value()) << server.error().to_string();
  auto body = [](std::shared_ptr<Server> server, dovek_async::Executor ex) -> dovek_async::Async<bool> {
    dovek_protocol::v1::ClientFrame request;
    request.set_request().id = 1;
    std::string body = dovek_protocol::v1::encode_frame(request)->substr(4);
    auto [stuck_tx, stuck_rx] = transport::inbound(ex, 16);
    auto [live_tx, live_rx] = transport::inbound(ex, 16);
    auto stuck = co_await server->connect(std::move(stuck_rx), false, nullptr);
    auto live = co_await server->connect(std::move(live_rx), false, nullptr);
    if (!stuck || !live) co_return false;
    // Requests, paced so that the server answers each, to the client that never reads: once
    // its queue and held frames are full it ends, and its input with it.
    auto flood = [](transport::InboundSender tx, std::string body) -> dovek_async::Async<void> {
      for (;;) {
        auto op = tx.send(body);
        if (!co_await std::move(op)) co_return;
        auto pause = dovek_async::sleep_for(std::chrono::milliseconds(1));
        co_await std::move(pause);
      }
    };
    auto flooding = dovek_async::spawn(ex, flood(std::move(stuck_tx), body));
    auto stuck_end = co_await stuck->task.join();
    co_await flooding.join();
    co_await live_tx.send(body);
    auto reply = co_await live->receiver.next();
    co_return !stuck_end &&
        stuck_end.error() == transport::TransportError(transport::TransportError::Kind::QueueFull) && reply.has_value();
  };
  EXPECT_TRUE(dovek_async::spawn(rt.executor(), body(*server, rt.executor())).wait());
}

}  // namespace
}  // namespace dovek_app_server::server
