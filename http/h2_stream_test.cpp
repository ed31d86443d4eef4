#include "http/h2_stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/loopback_listener.h"
#include "testing/wait_until.h"

namespace dovek_http::h2_stream {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kWindowUpdate = 0x8;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out += payload;
  return out;
}

std::string window_update(uint32_t stream, uint32_t increment) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>(increment >> shift);
  return frame(kWindowUpdate, 0, stream, payload);
}

// ":status: 200", entry 8 of the static table.
const std::string kOkHead = "\x88";
// "grpc-status: 0" as a literal field without indexing.
const std::string kOkTrailers(
    "\x00\x0bgrpc-status\x01"
    "0",
    15);

// A raw HTTP/2 server on 127.0.0.1 for one request on stream 1: it answers the head with the
// header block `head` at once, reads every byte the client sends, and keeps both flow-control
// windows at the protocol's first 65535 bytes until the test opens them. It ends the stream with
// the header block `trailers` once the request body has ended.
class ShutWindowPeer {
 public:
  explicit ShutWindowPeer(std::string head = kOkHead, std::string trailers = kOkTrailers)
      : head_(std::move(head)), trailers_(std::move(trailers)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ShutWindowPeer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/t.v1.S/M"; }
  void open_window() { open_ = true; }
  // Closes the connection without a word.
  void vanish() { vanish_ = true; }
  bool body_ended() const { return ended_; }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  void run(const std::stop_token& stop) {
    while (!stop.stop_requested() && fd_ < 0) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd_ = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd_ < 0) return;
    send(frame(kSettings, 0, 0, ""));
    std::string in;
    bool preface = false;
    bool opened = false;
    char buf[65536];
    while (!stop.stop_requested()) {
      if (vanish_) {
        ::shutdown(fd_, SHUT_RDWR);
        return;
      }
      if (open_ && !opened) {
        opened = true;
        send(window_update(0, 0x7fffffff - 65535) + window_update(1, 0x7fffffff - 65535));
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (!preface) {
        if (in.size() < 24) continue;
        in.erase(0, 24);
        preface = true;
      }
      while (in.size() >= 9) {
        const size_t length = (static_cast<size_t>(static_cast<uint8_t>(in[0])) << 16) |
                              (static_cast<size_t>(static_cast<uint8_t>(in[1])) << 8) | static_cast<uint8_t>(in[2]);
        if (in.size() < 9 + length) break;
        const auto type = static_cast<uint8_t>(in[3]);
        const auto flags = static_cast<uint8_t>(in[4]);
        const std::string payload = in.substr(9, length);
        in.erase(0, 9 + length);
        if (type == kSettings && (flags & kAck) == 0) send(frame(kSettings, kAck, 0, ""));
        if (type == kHeaders) send(frame(kHeaders, kEndHeaders, 1, head_));
        if (type == kData) {
          std::lock_guard lock(mu_);
          body_ += payload;
        }
        if ((type == kData || type == kHeaders) && (flags & kEndStream) != 0) {
          ended_ = true;
          send(frame(kHeaders, kEndHeaders | kEndStream, 1, trailers_));
        }
      }
    }
  }

  dovek_testing::LoopbackListener listener_;
  int fd_ = -1;
  std::atomic<bool> open_{false};
  std::atomic<bool> vanish_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex mu_;
  std::string body_;
  const std::string head_;
  const std::string trailers_;
  std::jthread thread_;
};

Request request(const ShutWindowPeer& peer, std::string first) {
  Request r;
  r.url = peer.url();
  r.body = std::move(first);
  return r;
}

std::string piece(int i) { return std::string(64 * 1024, static_cast<char>('a' + i % 26)); }

// A header block that adds a field of 4000 bytes to the compression table and then names it
// again `repeats` times, one byte each: a few kilobytes on the wire for `repeats` times 4 KB of
// fields.
std::string repeated_field(int repeats) {
  // A literal with incremental indexing, new name "x-big"; a value length of 4000 as a 7-bit
  // prefix of 127 and 3873 in two bytes.
  std::string block = std::string("\x40\x05x-big\x7f\xa1\x1e", 10) + std::string(4000, 'v');
  // Entry 62, the first of the dynamic table.
  block += std::string(static_cast<size_t>(repeats), '\xbe');
  return block;
}

// The header fields of a response are held within a bound, however few bytes carry them: a head
// or trailers that come to more fail the call instead of filling memory, and a head within the
// bound is read whole.
TEST(H2Stream, HeaderFieldsAreBounded) {
  {
    ShutWindowPeer peer(kOkHead + repeated_field(9));
    Client client(ClientOptions{.http2_prior_knowledge = true});
    auto exchange = open(client, request(peer, "first"));
    ASSERT_TRUE(exchange) << exchange.error().message;
    EXPECT_EQ(exchange->status(), 200);
    EXPECT_EQ(exchange->headers().size(), 10u);
  }
  {
    // 12000 repeats: 48 MB of fields in 12 KB.
    ShutWindowPeer peer(kOkHead + repeated_field(12000));
    Client client(ClientOptions{.http2_prior_knowledge = true});
    auto exchange = open(client, request(peer, "first"));
    ASSERT_FALSE(exchange) << exchange->headers().size() << " fields";
    EXPECT_EQ(exchange.error().kind, ErrorKind::Request);
    EXPECT_EQ(exchange.error().message, "the response's header fields exceed 307200 bytes");
  }
  {
    ShutWindowPeer peer(kOkHead, repeated_field(12000));
    Client client(ClientOptions{.http2_prior_knowledge = true});
    auto exchange = open(client, request(peer, "first"));
    ASSERT_TRUE(exchange) << exchange.error().message;
    exchange->finish();
    auto end = exchange->next_chunk();
    ASSERT_FALSE(end) << exchange->trailers().size() << " trailers";
    EXPECT_EQ(end.error().kind, ErrorKind::Body);
    EXPECT_EQ(end.error().message, "the response's header fields exceed 307200 bytes");
  }
}

// A peer that breaks the protocol ends the session, which fails the call, in its head or later,
// instead of leaving it waiting for a peer that has nothing more to say. The peer here keeps the
// connection open.
TEST(H2Stream, APeerThatBreaksTheProtocolFailsTheCall) {
  // A field cut short within its block; an index past the end of the compression table.
  const std::string broken[] = {std::string("\x40\x05x-big\x7f\xa1", 9) + "vvv", "\xff\x7f"};
  for (const std::string& block : broken) {
    for (const bool in_head : {true, false}) {
      SCOPED_TRACE(in_head ? "in the head" : "in the trailers");
      ShutWindowPeer peer(in_head ? kOkHead + block : kOkHead, in_head ? kOkTrailers : block);
      Client client(ClientOptions{.http2_prior_knowledge = true});
      std::stop_source stop;
      std::jthread giving_up([&](std::stop_token own) {
        for (int i = 0; i < 300 && !own.stop_requested(); ++i) std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
      auto exchange = open(client, request(peer, "first"), stop.get_token());
      std::optional<Error> failed;
      if (!exchange) {
        failed = exchange.error();
      } else {
        exchange->finish();
        auto end = exchange->next_chunk();
        if (!end) failed = end.error();
      }
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind, ErrorKind::Decode) << failed->message;
      EXPECT_EQ(failed->message, "the peer broke the HTTP/2 protocol");
      EXPECT_EQ(in_head, !exchange);
    }
  }
}

// Stops the exchange when the test leaves, so that a failed check does not
// leave its threads waiting for good.
struct StopOnExit {
  std::stop_source& stop;
  ~StopOnExit() { stop.request_stop(); }
};

// A body far larger than one batch of frames goes out whole while the peer, its
// window open, says nothing more: each batch the connection takes whole is
// followed by the next, rather than by a wait for the peer to send something.
TEST(H2Stream, ALargeBodyGoesOutWholeToAQuietPeer) {
  ShutWindowPeer peer;
  peer.open_window();
  Client client(ClientOptions{.http2_prior_knowledge = true});
  std::string first(8 * 1024 * 1024, 'f');
  for (size_t i = 0; i < first.size(); i += 4099) first[i] = static_cast<char>('a' + i % 26);
  const std::string expected = first + "end";
  std::stop_source stop;
  auto exchange = open(client, request(peer, std::move(first)), stop.get_token());
  ASSERT_TRUE(exchange) << exchange.error().message;
  ASSERT_TRUE(exchange->write("end"));
  exchange->finish();
  std::expected<std::optional<std::string>, Error> end = std::nullopt;
  std::jthread reader([&] { end = exchange->next_chunk(); });
  const StopOnExit stop_on_exit{stop};
  ASSERT_TRUE(dovek_testing::wait_until([&] { return peer.body_ended(); }, 30s));
  reader.join();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);
  const std::string got = peer.body();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// What a writer thread got through: how many of its pieces went in, and whether
// one was refused.
struct Writer {
  std::atomic<int> accepted{0};
  std::atomic<bool> refused{false};
  std::atomic<bool> done{false};
  std::jthread thread;

  void start(const Exchange& exchange, int pieces) {
    thread = std::jthread([&exchange, this, pieces] {
      for (int i = 0; i < pieces; ++i) {
        if (!exchange.write(piece(i))) {
          refused = true;
          break;
        }
        ++accepted;
      }
      if (!refused) exchange.finish();
      done = true;
    });
  }
};

// A peer that keeps its window shut holds the writer up once a bounded amount
// waits, instead of the written body piling up in memory; when the window opens
// the writer goes on and every byte arrives, in order.
TEST(H2Stream, AWriterWaitsForThePeersWindowAndLosesNothing) {
  ShutWindowPeer peer;
  Client client(ClientOptions{.http2_prior_knowledge = true});
  std::stop_source stop;
  auto exchange = open(client, request(peer, "first"), stop.get_token());
  ASSERT_TRUE(exchange) << exchange.error().message;
  EXPECT_EQ(exchange->status(), 200);

  constexpr int kPieces = 512;  // 32 MiB
  Writer writer;
  writer.start(*exchange, kPieces);
  std::expected<std::optional<std::string>, Error> end = std::nullopt;
  std::jthread reader([&] { end = exchange->next_chunk(); });
  const StopOnExit stop_on_exit{stop};

  // Before, all of it was taken at once; now the writer waits with a few MiB at
  // most taken.
  EXPECT_FALSE(dovek_testing::wait_until([&] { return writer.done.load(); }, 1s));
  EXPECT_LT(writer.accepted.load(), 64) << "of " << kPieces << " pieces of 64 KiB";
  EXPECT_FALSE(writer.refused.load());

  peer.open_window();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return peer.body_ended(); }, 30s));
  reader.join();
  writer.thread.join();
  EXPECT_EQ(writer.accepted.load(), kPieces);
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_FALSE(*end);
  std::string expected = "first";
  for (int i = 0; i < kPieces; ++i) expected += piece(i);
  const std::string got = peer.body();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// A writer that waits for the window gives up when the call is stopped, or when the connection
// goes while it waits, instead of waiting for good: while a reader drives the connection, and
// while the writer drives it itself for want of one. The read then tells how the call ended.
TEST(H2Stream, AWaitingWriterGivesUpWithTheExchange) {
  struct Case {
    bool stop_it;
    bool reading;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(std::string(c.stop_it ? "stopped" : "connection gone") + (c.reading ? ", reading" : ", no reader"));
    ShutWindowPeer peer;
    Client client(ClientOptions{.http2_prior_knowledge = true});
    std::stop_source stop;
    auto exchange = open(client, request(peer, "first"), stop.get_token());
    ASSERT_TRUE(exchange) << exchange.error().message;
    Writer writer;
    writer.start(*exchange, 512);
    std::expected<std::optional<std::string>, Error> end = std::nullopt;
    std::jthread reader;
    if (c.reading) reader = std::jthread([&] { end = exchange->next_chunk(); });
    const StopOnExit stop_on_exit{stop};
    ASSERT_FALSE(dovek_testing::wait_until([&] { return writer.done.load(); }, 300ms));
    EXPECT_LT(writer.accepted.load(), 64);
    if (c.stop_it) stop.request_stop();
    else peer.vanish();
    ASSERT_TRUE(dovek_testing::wait_until([&] { return writer.done.load(); }, 30s));
    writer.thread.join();
    if (c.reading) reader.join();
    else end = exchange->next_chunk();
    EXPECT_TRUE(writer.refused.load());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, c.stop_it ? ErrorKind::Cancelled : ErrorKind::Body) << end.error().message;
    EXPECT_FALSE(exchange->write("late"));
  }
}

}  // namespace
}  // namespace dovek_http::h2_stream
