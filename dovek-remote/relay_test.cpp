#include "dovek-remote/relay.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "formats/protobuf.h"
#include "testing/block_on.h"
#include "testing/grpc_server.h"

#include <mutex>
#include <thread>

namespace dovek_remote::relay {
namespace {

TEST(RelayTest, TakesHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    std::string_view address;
    bool valid;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443/base", true},
      {"http://127.0.0.1:9000", true},
      {"http://[::1]:9000", true},
      {"http://localhost:9000", true},
      {"http://relay.example", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.2:9000", false},  // this machine, but not by a name the rule gives
      {"http://relay.localhost:9000", false},
      {"ftp://relay.example", false},
      {"unix:///tmp/relay.sock", false},
      {"relay.example", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    auto relay = Relay::create(c.address);
    EXPECT_EQ(relay.has_value(), c.valid) << c.address;
    if (!relay && !c.valid) {
      EXPECT_EQ(relay.error().to_string(), std::string(c.address) + " is not a valid relay address");
      EXPECT_EQ(relay.error().kind(), Error::Kind::Failed);
    }
  }
}

using namespace std::chrono_literals;

constexpr const char* kServe = "/velmora.hosts.v1.HostRelayService/Serve";

class RelayCallTest : public ::testing::Test {
 protected:
  std::expected<Served, Status> serve(const Relay& relay, std::string token = "tok") {
    v1::Hello hello;
    hello.host_id = "host-1";
    return dovek_testing::block_on_value(rt.executor(), relay.serve(std::move(token), std::move(hello)));
  }
  dovek_testing::GrpcServer server;
  dovek_async::Runtime rt{2, 1};
};

TEST_F(RelayCallTest, ATokenThatIsNoHeaderValueNeverReachesTheWire) {
  auto relay = *Relay::create(server.base_url());
  auto served = serve(relay, "tok\nen");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), (Status{16, "The sign-in is not usable."}));
  auto enrolled = dovek_async::spawn(rt.executor(), relay.enroll("tok\x7f", v1::EnrollHostRequest{})).wait();
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error(), (Status{16, "The sign-in is not usable."}));
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(RelayCallTest, TheHelloMustBeAnsweredWithReadyInTime) {
  struct Case {
    std::function<void(dovek_testing::GrpcServerStream&)> relay;
    Status status;
  };
  const Case cases[] = {
      {[](auto& s) {
         (void)s.read();
         (void)s.read(10s);
       },
       Status{4, "The relay did not answer."}},
      {[](auto& s) {
         (void)s.read();
         v1::ServeResponse open;
         open.set_open().stream_id = "s";
         s.write(dovek_formats::protobuf::encode(open));
         (void)s.read(10s);
       },
       Status{13, "The relay did not answer hello."}},
      // A refusal a moment after the hello, while the request body is still open.
      {[](auto& s) {
         (void)s.read();
         std::this_thread::sleep_for(200ms);
         s.finish(7, "machine removed");
       },
       Status{7, "machine removed"}},
  };
  for (const auto& c : cases) {
    server.on_stream(kServe, c.relay);
    auto relay = *Relay::create(server.base_url());
    relay.answer_limit = 3s;
    auto served = serve(relay);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), c.status) << served.error().code << " " << served.error().message;
  }
}

// A relay that refuses the call on its head (a trailers-only answer, before it reads the hello)
// fails the serve as soon as it answers, not when the wait for the answer ends, with its status:
// also when the stream's reset comes in the same read as the head.
TEST_F(RelayCallTest, ARefusalInTheResponseHeadEndsTheServeAtOnce) {
  struct Case {
    Status refusal;
    bool reset;
  };
  const Case cases[] = {
      {{16, "serve refused"}, true},  {{14, ""}, true},  {{7, "machine removed"}, true},
      {{16, "serve refused"}, false}, {{14, ""}, false},
  };
  for (const auto& c : cases) {
    server.on_stream(
        kServe, [](dovek_testing::GrpcServerStream&) { ADD_FAILURE() << "a refused call was served"; },
        [&](const dovek_testing::GrpcCall&) {
          auto reply = dovek_testing::GrpcReply::status_only(c.refusal.code, c.refusal.message);
          reply.reset = c.reset;
          return std::optional(reply);
        });
    auto relay = *Relay::create(server.base_url());
    relay.answer_limit = 5s;
    auto served = serve(relay);
    ASSERT_FALSE(served);
    const Status& got = served.error();
    EXPECT_EQ(got, c.refusal) << got.code << " " << got.message << " reset " << c.reset;
  }
}

// An OK answer that carries no message is the client's own Internal status.
TEST_F(RelayCallTest, AnEnrolmentAnsweredWithoutAMessageIsMissingItsResponse) {
  server.on("/velmora.hosts.v1.HostRelayService/EnrollHost", [](const dovek_testing::GrpcCall&) {
    dovek_testing::GrpcReply reply;
    reply.trailers = dovek_testing::GrpcHeaders{{"grpc-status", "0"}};
    return reply;
  });
  auto relay = *Relay::create(server.base_url());
  auto enrolled = dovek_async::spawn(rt.executor(), relay.enroll("tok", v1::EnrollHostRequest{})).wait();
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error(), (Status{13, "Missing response message."}));
}

// The hello travels first with the bearer token; sends move the last-sent instant; the end of
// the relay's stream is seen, again on a later receive, and later sends fail.
TEST_F(RelayCallTest, AnAnsweredStreamCarriesMessagesBothWays) {
  std::vector<std::string> got;
  std::mutex mu;
  server.on_stream(kServe, [&](dovek_testing::GrpcServerStream& s) {
    auto hello = s.read();
    {
      std::lock_guard lock(mu);
      got.push_back(*hello);
    }
    v1::ServeResponse ready;
    ready.set_ready();
    s.write(dovek_formats::protobuf::encode(ready));
    auto next = s.read();
    std::lock_guard lock(mu);
    if (next) got.push_back(*next);
  });
  auto relay = *Relay::create(server.base_url() + "/");
  auto served = serve(relay);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(server.calls().at(0).header("authorization"), "Bearer tok");
  auto before = served->connection.last_sent();
  std::this_thread::sleep_for(5ms);
  auto body = [](Connection& c) -> dovek_async::Async<std::pair<bool, bool>> {
    v1::ServeRequest beat;
    beat.set_heartbeat();
    auto send_op = c.send(beat);
    auto sent = co_await std::move(send_op);
    auto receive_op = c.receive();
    auto end = co_await std::move(receive_op);
    auto again_op = c.receive();
    auto again = co_await std::move(again_op);
    auto late_op = c.send(beat);
    auto late = co_await std::move(late_op);
    co_return std::make_pair(
        sent.has_value() && end.has_value() && !end->has_value() && again.has_value() && !again->has_value(),
        !late && late.error() == Status{14, "The connection closed."});
  };
  auto [ok, refused] = dovek_async::spawn(rt.executor(), body(served->connection)).wait();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(refused);
  EXPECT_GT(served->connection.last_sent(), before);
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  auto hello = dovek_formats::protobuf::decode<v1::ServeRequest>(got[0]);
  ASSERT_TRUE(hello && hello->hello());
  EXPECT_EQ(hello->hello()->host_id, "host-1");
  EXPECT_TRUE(dovek_formats::protobuf::decode<v1::ServeRequest>(got[1])->heartbeat());
}

}  // namespace
}  // namespace dovek_remote::relay
