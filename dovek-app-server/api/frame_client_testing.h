/*
 * Boots a server inside the test process and drives it over in-memory channels. A test calls
 * `start` once, then `connect` for a client, which also performs the initialize exchange, then
 * `call` for each further request. These helpers block the test thread while the coroutines they
 * spawn run on the fixture's runtime. The one fake credential object is shared by the server and
 * its connections, so a test can change the account for both.
 */
#pragma once

// A real server for handler tests, on the machine workspace of a temporary home, and clients
// that speak to it in encoded frames as a transport would.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/visuals.h"
#include "dovek-app-server/workspace/allowed_roots.h"
#include "dovek-protocol/v1/codec.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api::api_testing {

class FrameServerTest : public dovek_testing::TempHomeTest {
 protected:
  // Both ends of one connection. Ids start at 1 and `connect` spends that one on the initialize
  // request, so a test's own first call goes out as 2.
  struct Client {
    server::Connection connection;
    transport::InboundSender sender;
    uint64_t next_id = 1;
  };

  // The server with the home folder as its root and `make` for its visual libraries.
  void start(visuals::Make make) {
    const auto paths = *dovek_config::paths::Paths::from_root(state_root());
    const dovek_env::Environment with_home({{"HOME", home().string()}}, home());
    auto ws = workspace::allowed_roots(dovek_config::Config{}, paths, with_home);
    ASSERT_TRUE(ws) << ws.error();
    server::Origin origin{.name = server::ServerName::from("box"),
                          .hub = hub::SessionHub::with_idle_timeout(hub::kIdleTimeout),
                          .memory = nullptr,
                          .remote = false,
                          .host_kind = 0,
                          .runtime = nullptr,
                          .workspace = std::move(*ws),
                          .visuals = std::move(make)};
    auto made =
        server::Server::create(paths, dovek_config::Config{}, credentials, std::move(origin), rt.blocking_executor());
    // A failed ASSERT leaves only this function, with `srv` still null.
    ASSERT_TRUE(made) << made.error().to_string();
    srv = std::move(*made);
  }

  // A connected client that has initialized with `terms`.
  std::unique_ptr<Client> connect(bool remote, dovek_protocol::v1::InitializeRequest terms = {}) {
    auto [tx, rx] = transport::inbound(rt.executor(), 16);
    std::optional<server::Connection> connection;
    // The coroutine takes what it needs as parameters, which live in its own frame across
    // suspensions. `out` refers to a local of `connect`, valid because the `wait` below does not
    // return before the coroutine ends.
    auto op = [](std::shared_ptr<server::Server> s, transport::InboundReceiver rx, bool remote,
                 server::Server::Credentials c, std::optional<server::Connection>& out) -> dovek_async::Async<void> {
      auto connecting = s->connect(std::move(rx), remote, std::move(c));
      auto made = co_await std::move(connecting);
      if (made) out.emplace(std::move(*made));
    };
    dovek_async::spawn(rt.executor(), op(srv, std::move(rx), remote, credentials, connection)).wait();
    EXPECT_TRUE(connection);
    auto client = std::make_unique<Client>(Client{std::move(*connection), std::move(tx)});
    dovek_protocol::v1::Request init;
    init.set_initialize_request() = std::move(terms);
    EXPECT_FALSE(call(*client, std::move(init)).error());
    return client;
  }

  // The response to `request`, frames of other kinds skipped.
  dovek_protocol::v1::Response call(Client& client, dovek_protocol::v1::Request request) {
    namespace v1 = dovek_protocol::v1;
    // An id set by the caller is overwritten here.
    request.id = client.next_id++;
    v1::ClientFrame frame;
    frame.set_request() = request;
    // The channel carries a frame without its first four encoded bytes; the receiving side below
    // cuts the same four off before decoding.
    EXPECT_TRUE(client.sender.send_blocking(v1::encode_frame(frame)->substr(4)));
    auto wait = [](transport::OutboundReceiver& rx, uint64_t id) -> dovek_async::Async<v1::Response> {
      for (;;) {
        auto next = rx.next();
        auto encoded = co_await std::move(next);
        // When the stream ends, a default response is returned instead of waiting on.
        if (!encoded) co_return v1::Response{};
        auto decoded = v1::decode_server_frame(std::string_view(*encoded).substr(4));
        // Frames that do not match are dropped for good, so make calls on one client one at a
        // time: two overlapping calls could discard each other's reply.
        if (decoded && decoded->response() && decoded->response()->id == id) co_return *decoded->response();
      }
    };
    return dovek_async::spawn(rt.executor(), wait(client.connection.receiver, request.id)).wait();
  }

  // The reply's error as "code: message", or "ok".
  static std::string outcome(const dovek_protocol::v1::Response& r) {
    // An InvalidParams refusal reads, for example, "3: unknown reasoning effort".
    if (const auto* e = r.error()) return std::to_string(static_cast<int>(e->code)) + ": " + e->message;
    return "ok";
  }

  // Declared before `srv`, so it is destroyed after the fixture lets go of the server that runs on
  // it.
  dovek_async::Runtime rt{2, 2};
  // Both account fields hold the same name, so a session gets "acct" whether its provider needs a
  // key or not.
  std::shared_ptr<api::identity::test_support::FakeCredentials> credentials = [] {
    auto c = std::make_shared<api::identity::test_support::FakeCredentials>();
    c->account = "acct";
    c->signed_in = "acct";
    return c;
  }();
  std::shared_ptr<server::Server> srv;
};

}  // namespace dovek_app_server::api::api_testing
