#include "http/grpc_call.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/grpc_server.h"
#include "testing/temp_home.h"

namespace dovek_http::grpc_call {
namespace {

using dovek_testing::GrpcHeaders;
using dovek_testing::GrpcServer;
using dovek_testing::GrpcServerStream;
using namespace std::chrono_literals;

constexpr const char* kPath = "/test.v1.Echo/Talk";

// A peer in the clear (HTTP/2 from the first byte) or behind TLS with a certificate the client
// is told to trust.
struct Peer {
  std::unique_ptr<dovek_testing::TempDir> dir;
  std::unique_ptr<GrpcServer> server;
  Client client;
  std::string url;

  static Peer make(bool tls) {
    Peer p;
    if (!tls) {
      p.server = std::make_unique<GrpcServer>();
      p.client = Client(ClientOptions{.http2_prior_knowledge = true});
      p.url = p.server->base_url() + kPath;
      return p;
    }
    p.dir = std::make_unique<dovek_testing::TempDir>();
    const std::string cert = (p.dir->path() / "cert.pem").string();
    const std::string key = (p.dir->path() / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
        "subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return p;
    p.server = std::make_unique<GrpcServer>(dovek_testing::GrpcTls{cert, key});
    p.client = Client(ClientOptions{.test_ca_file = cert});
    p.url = "https://127.0.0.1:" + std::to_string(p.server->port()) + kPath;
    return p;
  }

  Call call(std::string first) const {
    Call c;
    c.url = url;
    c.message = std::move(first);
    return c;
  }
};

class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    peer = Peer::make(GetParam());
    ASSERT_TRUE(peer.server) << "could not make a certificate";
  }
  Peer peer;
};

// Messages go both ways while the call stands, and the peer's OK ends the reads; a write after
// the end fails.
TEST_P(StreamTest, MessagesTravelBothWaysUntilThePeerEndsTheCall) {
  peer.server->on_stream(kPath, [](GrpcServerStream& s) {
    for (int i = 0; i < 3; ++i) {
      auto m = s.read();
      if (!m) return;
      s.write("echo " + *m);
    }
    s.finish(0);
  });
  auto stream = open_stream(peer.client, peer.call("one"), {});
  ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
  auto first = stream->read();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "echo one");
  for (const char* m : {"two", "three"}) {
    ASSERT_TRUE(stream->write(m));
    auto reply = stream->read();
    ASSERT_TRUE(reply && *reply) << (reply ? "" : reply.error().message);
    EXPECT_EQ(**reply, std::string("echo ") + m);
  }
  auto end = stream->read();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(stream->write("late"));
}

// Messages larger than the transport's windows and buffers cross whole both ways.
TEST_P(StreamTest, LargeMessagesCrossWhole) {
  const std::string big(3 * 1024 * 1024 + 7, 'x');
  peer.server->on_stream(kPath, [](GrpcServerStream& s) {
    auto m = s.read();
    if (!m) return;
    s.write(*m + "!");
    s.finish(0);
  });
  auto stream = open_stream(peer.client, peer.call(big), {});
  ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
  auto reply = stream->read();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(reply->value().size(), big.size() + 1);
  EXPECT_EQ(reply->value(), big + "!");
}

// A long stream whose pieces end inside messages keeps only the message being read and what came
// with it: what was read is let go, so memory does not grow with the stream's length.
TEST_P(StreamTest, ALongStreamHoldsOnlyWhatIsNotYetRead) {
  constexpr int kMessages = 300;
  const std::string message(5000, 'm');
  peer.server->on_stream(kPath, [&](GrpcServerStream& s) {
    (void)s.read();
    // Each write ends halfway through a message.
    const std::string framed = dovek_testing::grpc_frame(message);
    const size_t half = framed.size() / 2;
    s.write_bytes(framed.substr(0, half));
    for (int i = 1; i < kMessages; ++i) {
      s.write_bytes(framed.substr(half) + framed.substr(0, half));
      std::this_thread::sleep_for(1ms);
    }
    s.write_bytes(framed.substr(half));
    s.finish(0);
  });
  auto stream = open_stream(peer.client, peer.call("go"), {});
  ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
  size_t most = 0;
  for (int i = 0; i < kMessages; ++i) {
    auto m = stream->read();
    ASSERT_TRUE(m && *m) << i;
    ASSERT_EQ(**m, message);
    most = std::max(most, stream->held());
  }
  auto end = stream->read();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // Before, it came to all of them; a reader held up under load may find a few pieces at once.
  EXPECT_LT(most, kMessages * message.size() / 3) << "of " << kMessages * message.size() << " bytes in all";
}

// A refusal in the response head, with the stream's reset behind it in the same write as gRPC
// servers send it, or without, is the call's status, message and all.
TEST_P(StreamTest, ARefusalInTheHeadIsTheCallsStatus) {
  for (bool reset : {true, false}) {
    peer.server->on_stream(
        kPath, [](GrpcServerStream&) { ADD_FAILURE() << "a refused call was served"; },
        [&](const dovek_testing::GrpcCall&) {
          auto reply = dovek_testing::GrpcReply::status_only(16, "serve refused");
          reply.reset = reset;
          return std::optional(reply);
        });
    auto stream = open_stream(peer.client, peer.call("hello"), {});
    ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
    auto read = stream->read();
    ASSERT_FALSE(read) << "reset " << reset;
    EXPECT_EQ(read.error().kind, Failure::Kind::Status);
    EXPECT_EQ(read.error().code, 16u) << "reset " << reset;
    EXPECT_EQ(read.error().message, "serve refused");
  }
}

// A status after messages comes from the trailers; a stop request ends a read that waits.
TEST_P(StreamTest, TheTrailersStatusEndsTheCallAndAStopEndsAWait) {
  peer.server->on_stream(kPath, [](GrpcServerStream& s) {
    (void)s.read();
    s.write("ready");
    (void)s.read();
    s.finish(7, "machine removed");
  });
  {
    auto stream = open_stream(peer.client, peer.call("hello"), {});
    ASSERT_TRUE(stream);
    auto ready = stream->read();
    ASSERT_TRUE(ready && *ready);
    ASSERT_TRUE(stream->write("bye"));
    auto end = stream->read();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code, 7u);
    EXPECT_EQ(end.error().message, "machine removed");
  }
  peer.server->on_stream(kPath, [](GrpcServerStream& s) {
    (void)s.read();
    (void)s.read(10s);
  });
  std::stop_source stop;
  auto stream = open_stream(peer.client, peer.call("hello"), stop.get_token());
  ASSERT_TRUE(stream);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto read = stream->read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, Failure::Kind::Cancelled);
}

// A unary reply of several megabytes, more than a response body holds for its reader at a time,
// arrives whole, in the clear and behind TLS.
TEST_P(StreamTest, ALargeUnaryReplyArrivesWhole) {
  std::string big(5 * 1024 * 1024 + 3, 'r');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  peer.server->on(kPath, [&](const dovek_testing::GrpcCall&) { return dovek_testing::GrpcReply::ok(big); });
  Call call = peer.call("ask");
  call.max_reply = 8 * 1024 * 1024;
  auto reply = unary(peer.client, call, {});
  ASSERT_TRUE(reply) << reply.error().code << " " << reply.error().message;
  EXPECT_EQ(reply->size(), big.size());
  EXPECT_TRUE(*reply == big);
}

// An HTTP refusal without a gRPC status, such as a proxy's error page, is the status its HTTP code
// stands for, whatever its body holds; a gRPC status in the head still decides.
TEST_P(StreamTest, AnHttpRefusalWithoutAGrpcStatusIsTheStatusOfItsCode) {
  struct Case {
    std::string http;
    std::string body;
    GrpcHeaders headers;
    uint32_t code;
  };
  const GrpcHeaders html = {{"content-type", "text/html"}};
  const std::vector<Case> cases = {
      {"503", "<html><body>Service Unavailable</body></html>", html, 14},
      {"502", std::string(70000, 'x'), html, 14},
      {"404", "", html, 12},
      {"401", "<html>sign in</html>", html, 16},
      {"500", "<html>oops</html>", html, 2},
      {"503", "<html>busy</html>", {{"content-type", "application/grpc"}, {"grpc-status", "8"}}, 8},
  };
  for (const auto& c : cases) {
    peer.server->on(kPath, [&](const dovek_testing::GrpcCall&) {
      return dovek_testing::GrpcReply{.status = c.http, .headers = c.headers, .body = c.body};
    });
    auto reply = unary(peer.client, peer.call("ask"), {});
    ASSERT_FALSE(reply) << c.http;
    EXPECT_EQ(reply.error().kind, Failure::Kind::Status) << c.http;
    EXPECT_EQ(reply.error().code, c.code) << c.http << " " << c.body.substr(0, 20);
  }
}

// A TCP proxy in front of a peer that can fall silent: both connections stay open and nothing
// passes any more, as when the network to the peer vanished without a word.
class SilencingProxy {
 public:
  explicit SilencingProxy(uint16_t target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~SilencingProxy() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  void silence() { silent_ = true; }

 private:
  static bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void run(const std::stop_token& stop) {
    int client = -1;
    while (!stop.stop_requested() && client < 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[65536];
      bool open = true;
      while (open && !stop.stop_requested()) {
        if (silent_) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        pollfd ps[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(ps, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if ((ps[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::read(ps[i].fd, buf, sizeof buf);
          open = n > 0 && write_all(ps[1 - i].fd, buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  uint16_t target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  std::jthread thread_;
};

// A peer that answers its pings keeps an idle call; one that falls silent with its connection
// still open is noticed by the next unanswered ping, and the waiting read fails as unreachable
// instead of waiting until the caller gives up.
TEST(StreamKeepAliveTest, APeerThatFallsSilentFailsTheCall) {
  GrpcServer server;
  server.on_stream(kPath, [](GrpcServerStream& s) {
    (void)s.read();
    s.write("ready");
    if (!s.read(30s)) return;
    s.write("still here");
    (void)s.read(30s);
  });
  SilencingProxy proxy(server.port());
  ASSERT_NE(proxy.port(), 0);
  Client client(ClientOptions{.http2_prior_knowledge = true, .keepalive = 1s, .keepalive_timeout = 500ms});
  Call call;
  call.url = "http://127.0.0.1:" + std::to_string(proxy.port()) + kPath;
  call.message = "hello";
  std::stop_source stop;
  auto stream = open_stream(client, call, stop.get_token());
  ASSERT_TRUE(stream) << stream.error().code << " " << stream.error().message;
  auto ready = stream->read();
  ASSERT_TRUE(ready && *ready);

  // Idle for longer than two pings, each answered.
  std::jthread later([&] {
    std::this_thread::sleep_for(2500ms);
    (void)stream->write("more");
  });
  auto answered = stream->read();
  ASSERT_TRUE(answered && *answered) << (answered ? "" : answered.error().message);
  EXPECT_EQ(**answered, "still here");
  later.join();

  proxy.silence();
  // Without pings the read would wait until this gives up.
  std::jthread giving_up([&](std::stop_token own) {
    for (int i = 0; i < 200 && !own.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto lost = stream->read();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Failure::Kind::Status);
  EXPECT_EQ(lost.error().code, 14u);
}

INSTANTIATE_TEST_SUITE_P(Wire, StreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace dovek_http::grpc_call
