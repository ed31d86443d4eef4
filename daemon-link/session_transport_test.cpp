// A session client on an app-server in this process, through the two pumps; and the two relay
// pumps over a stand-in for the relay's host service.

#include "daemon-link/session_transport.h"

#include <gtest/gtest.h>

#include "async/race.h"
#include "async/runtime.h"
#include "daemon-link/link.h"
#include "dovek-remote/fake_host_service_testing.h"
#include "formats/protobuf.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_daemon_link::session_transport {
namespace {

using dovek_app_server::server::Origin;
using dovek_app_server::server::Server;
using dovek_app_server::server::ServerName;

class SessionTransportTest : public dovek_testing::TempHomeTest {
 protected:
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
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
  auto init = run(initialize(std::nullopt, connected->client));
  ASSERT_TRUE(init) << init.error().to_string();
  EXPECT_EQ(init->protocol_version, 52);
  EXPECT_EQ(init->server->name, "terminal");
  // A second request on the same connection, answered in turn.
  dovek_protocol::v1::Request again;
  again.set_prompt_suggestion_cancel_request();
  auto second = run(connected->client.request(std::move(again)));
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(second->accepted());
  EXPECT_TRUE(second->accepted()->accepted);
}

TEST_F(SessionTransportTest, ClosingTheClientEndsTheConnection) {
  auto connected = run(connect(server()));
  ASSERT_TRUE(connected) << connected.error().display();
  auto task = std::move(connected->connection);
  { [[maybe_unused]] auto gone = std::move(*connected); }
  // The outbound pump ends with the client's channel, and the server's input with it.
  auto ended = dovek_async::spawn(rt.executor(), task.join()).wait();
  EXPECT_TRUE(ended) << ended.error().to_string();
}

class Token final : public dovek_runtime::credentials::CredentialProvider {
 public:
  void set(std::string token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    std::string token;
    {
      std::lock_guard lock(mu_);
      token = token_;
    }
    co_return dovek_runtime::credentials::AccessCredential{
        .token = std::move(token), .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }

 private:
  mutable std::mutex mu_;
  std::string token_ = "tok";
};

class RelayLoopsTest : public ::testing::Test {
 protected:
  RelayLoopsTest() {
    // Each frame sent comes back from the machine, numbered from 1.
    relay.on_attach([this](const auto&, const auto& stream) {
      dovek_hosts_protocol::v1::AttachResponse opened;
      opened.set_opened().last_send_seq = 7;
      stream->event(opened);
      std::lock_guard lock(mu);
      live = stream;
    });
    relay.on_send([this](const dovek_hosts_protocol::v1::SendRequest& r) {
      std::lock_guard lock(mu);
      live->frame(++echoed, r.frame);
    });
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  std::shared_ptr<dovek_remote::relay_testing::FakeHostService::Stream> stream() {
    std::lock_guard lock(mu);
    return live;
  }
  dovek_protocol::v1::ClientFrame request(uint64_t id) {
    dovek_protocol::v1::ClientFrame f;
    f.set_request().id = id;
    f.request()->set_prompt_suggestion_cancel_request();
    return f;
  }
  struct Pumped {
    dovek_client::transport::Frames client;
    dovek_async::TaskHandle<void> sending;
    dovek_async::TaskHandle<void> receiving;
  };
  Pumped pumped() {
    auto control = dovek_remote::control::Control::create(relay.url(), token);
    EXPECT_TRUE(control);
    auto opened = run(control->open("host-1", "s-1"));
    EXPECT_TRUE(opened) << opened.error().message;
    auto [frames, peer] = dovek_client::transport::Frames::pair(rt.executor());
    auto sending = dovek_async::spawn(rt.executor(), relay_send_loop(std::move(peer.outgoing), *opened, peer.incoming));
    auto receiving = dovek_async::spawn(rt.executor(), relay_receive_loop(*opened, std::move(peer.incoming)));
    return Pumped{std::move(frames), std::move(sending), std::move(receiving)};
  }
  // The body of the next incoming item, or the error that ended the connection.
  [[nodiscard]] std::expected<std::string, dovek_client::ClientError> next(const Pumped& p) {
    auto item = run(p.client.incoming.next());
    if (!item) return std::unexpected(dovek_client::ClientError::closed());
    if (!*item) return std::unexpected(item->error());
    return std::string(*(*item)->begin());
  }

  std::mutex mu;
  std::shared_ptr<dovek_remote::relay_testing::FakeHostService::Stream> live;
  uint64_t echoed = 0;
  std::shared_ptr<Token> token = std::make_shared<Token>();
  dovek_remote::relay_testing::FakeHostService relay;
  dovek_async::Runtime rt{2, 1};
};

// The client's frames go out as Sends numbered after the opened event's count, without a length
// prefix; the machine's frames come in one by one; the stream's close ends the connection.
TEST_F(RelayLoopsTest, FramesCrossBothWaysUntilTheMachineCloses) {
  auto p = pumped();
  for (uint64_t id : {1, 2}) {
    ASSERT_TRUE(run(p.client.outgoing.send(request(id))));
    auto back = next(p);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, dovek_formats::protobuf::encode(request(id)));
  }
  auto sends = relay.sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].seq, 8u);
  EXPECT_EQ(sends[1].seq, 9u);
  EXPECT_EQ(sends[1].host_id, "host-1");
  EXPECT_EQ(sends[1].stream_id, "s-1");

  stream()->closed(dovek_hosts_protocol::v1::CloseReason::HostOffline);
  auto end = next(p);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), dovek_client::ClientError::transport("The machine went offline."));
  { [[maybe_unused]] auto gone = std::move(p.client); }
  p.sending.wait();
  p.receiving.wait();
}

// A send the relay cannot be asked for ends the connection with its reason: the request would
// otherwise wait for an answer that never comes.
TEST_F(RelayLoopsTest, ASendThatFailsEndsTheConnection) {
  auto p = pumped();
  token->set("to\nk");
  ASSERT_TRUE(run(p.client.outgoing.send(request(1))));
  auto end = next(p);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), dovek_client::ClientError::transport("The sign-in is not usable."));
  p.sending.wait();
  EXPECT_TRUE(relay.sends().empty());
}

// A client that leaves while the machine is quiet ends both loops at once.
TEST_F(RelayLoopsTest, LeavingEndsBothLoops) {
  auto p = pumped();
  { [[maybe_unused]] auto gone = std::move(p.client); }
  p.sending.wait();
  p.receiving.wait();
}

}  // namespace
}  // namespace dovek_daemon_link::session_transport
