#include "dovek-client/transport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-client/client_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "rpc/frame.h"
#include "testing/wait_until.h"

namespace dovek_client::transport {
namespace {

namespace v1 = dovek_protocol::v1;
using client_testing::wait_for;

// A connected socket pair: the client's end goes to the transport, the test plays the server on
// the other with plain blocking calls.
struct Socket {
  explicit Socket(dovek_async::Runtime& rt) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = dovek_fs::file::Fd(fds[1]);
    frames.emplace(unix(rt.executor(), dovek_fs::file::Fd(fds[0])));
  }
  dovek_fs::file::Fd server;
  std::optional<Frames> frames;
};

std::string prefix(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string frame(std::string_view body) { return prefix(static_cast<uint32_t>(body.size())) + std::string(body); }

std::vector<std::string> bodies_of(const Bodies& b) { return {b.begin(), b.end()}; }

// Whether a write to `fd` would not wait: false once the socket holds all it can.
bool writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// The bodies in the client's incoming queue, one an item, up to its end.
std::vector<std::expected<std::string, ClientError>> drain(dovek_async::Runtime& rt, Frames& f) {
  std::vector<std::expected<std::string, ClientError>> out;
  while (auto item = wait_for(rt, f.incoming.next())) {
    if (!item->has_value()) {
      out.emplace_back(std::unexpected(item->error()));
      // The writer stays while the client may still send: let it go so the queue can end.
      f.outgoing.reset();
      continue;
    }
    EXPECT_FALSE((*item)->empty()) << "an item without a body";
    for (auto body : **item) out.emplace_back(std::string(body));
  }
  return out;
}

TEST(FrameTransport, WhatTheServerSendsBecomesBodiesAndOneEnd) {
  const std::string full(dovek_rpc::MAX_FRAME_LEN, 'b');
  struct Case {
    const char* name;
    std::string bytes;  // what the server writes before it closes
    std::vector<std::string> bodies;
    ClientError end;
  } cases[] = {
      {"orderly close after the last frame", frame("one") + frame("two"), {"one", "two"}, ClientError::closed()},
      {"a body of exactly the limit", frame(full), {full}, ClientError::closed()},
      {"a close inside the length prefix", frame("one") + prefix(5).substr(0, 2), {"one"}, ClientError::transport()},
      {"a close inside the body", prefix(10) + "abc", {}, ClientError::transport()},
      {"a zero length", prefix(0), {}, ClientError::transport()},
      {"a bad length after whole frames",
       frame("one") + frame("two") + prefix(0),
       {"one", "two"},
       ClientError::transport()},
      {"a length over the limit", prefix(dovek_rpc::MAX_FRAME_LEN + 1), {}, ClientError::transport()},
  };
  for (auto& c : cases) {
    dovek_async::Runtime rt(2, 1);
    Socket s(rt);
    // The writer may still run when the server is gone: a large write is done from a thread.
    std::thread server([&] {
      (void)dovek_fs::file::write_all(s.server.get(), c.bytes);
      ::shutdown(s.server.get(), SHUT_WR);
    });
    auto items = drain(rt, *s.frames);
    server.join();
    ASSERT_EQ(items.size(), c.bodies.size() + 1) << c.name;
    for (size_t i = 0; i < c.bodies.size(); ++i) {
      ASSERT_TRUE(items[i].has_value()) << c.name;
      EXPECT_EQ(*items[i], c.bodies[i]) << c.name;
    }
    ASSERT_FALSE(items.back().has_value()) << c.name;
    EXPECT_EQ(items.back().error(), c.end) << c.name;
  }
}

TEST(FrameTransport, QueuedFramesAreWrittenInOrderBeforeTheSendingSideShuts) {
  dovek_async::Runtime rt(2, 1);
  Socket s(rt);
  std::vector<std::string> expected;
  for (uint64_t id = 1; id <= 100; ++id) {
    v1::ClientFrame f;
    f.set_request().id = id;
    f.request()->set_shell_list_request().thread_id = "thread " + std::to_string(id);
    expected.push_back(v1::encode_frame(f)->substr(4));
    ASSERT_TRUE(wait_for(rt, s.frames->outgoing.send(std::move(f))));
  }
  s.frames.reset();
  dovek_rpc::FdStream in(s.server.get());
  for (const auto& body : expected) {
    auto got = dovek_rpc::read_frame(in);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, body);
  }
  auto end = dovek_rpc::read_frame(in);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(FrameTransport, AFrameWithNoVariantIsNeverWrittenAndEndsTheConnection) {
  dovek_async::Runtime rt(2, 1);
  Socket s(rt);
  ASSERT_TRUE(wait_for(rt, s.frames->outgoing.send(v1::ClientFrame{})));
  auto item = wait_for(rt, s.frames->incoming.next());
  ASSERT_TRUE(item && !item->has_value());
  EXPECT_EQ(item->error(), ClientError::transport());
  // The server reads the end of the stream and nothing before it.
  auto rest = dovek_fs::file::read_at_most(s.server.get(), 100);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, "");
  // Later sends fail.
  v1::ClientFrame f;
  f.set_request().set_shell_list_request();
  EXPECT_FALSE(wait_for(rt, s.frames->outgoing.send(std::move(f))));
}

TEST(FrameTransport, DroppingTheClientEndWhileTheServerIsSilentClosesTheSocket) {
  dovek_async::Runtime rt(2, 1);
  Socket s(rt);
  s.frames.reset();
  // Once both tasks are gone the socket is closed: the server's writes fail.
  EXPECT_TRUE(
      dovek_testing::wait_until([&] { return !dovek_fs::file::write_all(s.server.get(), frame("x")).has_value(); },
                                std::chrono::seconds(10), std::chrono::milliseconds(10)));
}

TEST(FrameTransport, AFullIncomingQueueStopsTheReadingOfTheSocket) {
  dovek_async::Runtime rt(2, 1);
  Socket s(rt);
  // A megabyte: far more than the socket's buffers, 64 queued frames and one read-ahead hold.
  constexpr int kFrames = 1000;
  const std::string one = frame(std::string(1000, 'f'));
  std::atomic<int> written{0};
  std::thread server([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!dovek_fs::file::write_all(s.server.get(), one)) return;
      ++written;
    }
  });
  // Once the socket holds all it can, a client that kept reading would drain it again: the pause
  // gives it the time to.
  EXPECT_TRUE(dovek_testing::wait_until([&] { return written.load() == kFrames || !writable(s.server.get()); }));
  client_testing::settle();
  EXPECT_LT(written.load(), kFrames) << "the client kept reading while nobody took its frames";
  for (int got = 0; got < kFrames;) {
    auto item = wait_for(rt, s.frames->incoming.next());
    ASSERT_TRUE(item && item->has_value());
    for (auto body : **item) {
      EXPECT_EQ(body, std::string(1000, 'f'));
      ++got;
    }
  }
  server.join();
  EXPECT_EQ(written.load(), kFrames);
}

// After a read that ended with a notification, a paced reader reads again only at its pace: the
// notifications that came meanwhile come in one read. Unpaced, the second would come alone.
TEST(FrameTransport, APacedReaderTakesWhatCameUntilItsPaceInOneRead) {
  dovek_async::Runtime rt(2, 1);
  ::signal(SIGPIPE, SIG_IGN);
  // A notification's body: an empty notification, field 2 of the server frame.
  const std::string note = frame(std::string("\x12\x00", 2));
  // The bodies of the read after the pace; none when the last note came after the pace, as on a
  // machine too loaded for the pace's length: the case is then tried with a longer one.
  auto paced_read = [&](std::chrono::milliseconds length) -> std::optional<size_t> {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    dovek_fs::file::Fd server(fds[1]);
    std::atomic<int64_t> pace_at{0};
    auto socket = unix_socket(rt.executor(), dovek_fs::file::Fd(fds[0]), [&pace_at](auto) {
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(pace_at.load()));
    });
    EXPECT_TRUE(dovek_fs::file::write_all(server.get(), note));
    auto first = wait_for(rt, socket.reader.next());
    if (!first) return 0;
    EXPECT_EQ(bodies_of(*first).size(), 1u);
    const auto pace = std::chrono::steady_clock::now() + length;
    pace_at = pace.time_since_epoch().count();
    auto second = dovek_async::spawn(rt.executor(), socket.reader.next());
    EXPECT_TRUE(dovek_fs::file::write_all(server.get(), note));
    // Time for a reader that did not wait for the pace to take the first note alone.
    client_testing::settle();
    EXPECT_TRUE(dovek_fs::file::write_all(server.get(), note));
    const bool in_time = std::chrono::steady_clock::now() < pace;
    auto got = second.wait();
    if (!got) return 0;
    const size_t bodies = bodies_of(*got).size();
    if (bodies == 1 && !in_time) return std::nullopt;
    return bodies;
  };
  std::optional<size_t> bodies;
  for (auto length = std::chrono::milliseconds(600); !bodies && length <= std::chrono::seconds(20); length *= 4)
    bodies = paced_read(length);
  EXPECT_EQ(bodies, 2u);
}

// A read that fills its room may leave more in the socket: that is read at once, whatever the
// pace. Frames of eight bytes, so that every read ends where a frame ends.
TEST(FrameTransport, APacedReaderReadsOnWhileTheSocketHoldsMore) {
  dovek_async::Runtime rt(2, 1);
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  dovek_fs::file::Fd server(fds[1]);
  // Far enough that a loaded machine reads all before it: only a reader that waits for it sees it.
  const auto pace = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto socket = unix_socket(rt.executor(), dovek_fs::file::Fd(fds[0]), [pace](auto) { return pace; });
  constexpr size_t kNotes = 8192;
  std::string all;
  for (size_t i = 0; i < kNotes; ++i) all += frame(std::string("\x12\x02no", 4));
  ASSERT_TRUE(dovek_fs::file::write_all(server.get(), all));
  for (size_t got = 0; got < kNotes;) {
    auto next = dovek_async::spawn(rt.executor(), socket.reader.next());
    const auto before_pace =
        std::chrono::duration_cast<std::chrono::milliseconds>(pace - std::chrono::steady_clock::now()) -
        std::chrono::milliseconds(500);
    EXPECT_TRUE(dovek_testing::wait_until([&] { return next.is_finished(); }, before_pace))
        << "waited for the pace with " << got << " of " << kNotes << " read";
    auto item = next.wait();
    ASSERT_TRUE(item.has_value());
    got += bodies_of(*item).size();
  }
}

TEST(FrameTransport, AnInProcessPairCarriesFramesBothWays) {
  dovek_async::Runtime rt(2, 1);
  auto [frames, peer] = Frames::pair(rt.executor());
  v1::ClientFrame f;
  f.set_request().id = 7;
  ASSERT_TRUE(wait_for(rt, frames.outgoing.send(f)));
  auto got = wait_for(rt, peer.outgoing.next());
  ASSERT_TRUE(got && got->request());
  EXPECT_EQ(got->request()->id, 7u);
  ASSERT_TRUE(wait_for(rt, peer.incoming.send(Incoming(std::string("body")))));
  auto back = wait_for(rt, frames.incoming.next());
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(bodies_of(**back), std::vector<std::string>{"body"});
  // The serving end going ends the client's incoming.
  peer.incoming.reset();
  EXPECT_FALSE(wait_for(rt, frames.incoming.next()).has_value());
}

}  // namespace
}  // namespace dovek_client::transport
