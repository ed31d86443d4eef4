#include "dovek-app-server/daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/unix_listener.h"
#include "config/config.h"
#include "dovek-app-server/server.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "fs/unix_socket.h"
#include "rpc/frame.h"
#include "testing/frame_client.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::daemon {
namespace {

using namespace std::chrono_literals;

// A client that stops reading is cut once one write has waited the whole deadline, and sees the
// end of the stream.
TEST(DaemonWriterTest, SlowReaderIsCutAtTheWriteDeadline) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  dovek_fs::file::Fd client(fds[1]);
  auto [out, rx] = transport::channel(rt.executor());
  dovek_protocol::v1::ServerFrame big;
  big.set_response().set_error().message = std::string(1000000, 'x');
  ASSERT_TRUE(out.send(big).has_value());
  ASSERT_TRUE(out.send(big).has_value());
  auto body =
      [](dovek_async::Executor ex, int fd,
         transport::OutboundReceiver& rx) -> dovek_async::Async<std::expected<void, transport::TransportError>> {
    dovek_async::FdStream stream(ex, fd);
    auto op = write_frames(stream, rx, 200ms);
    co_return co_await std::move(op);
  };
  auto result = dovek_async::spawn(rt.executor(), body(rt.executor(), fds[0], rx)).wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "app-server output write timed out");
  // The rest of the stream is what got through, then its end.
  auto rest = dovek_fs::file::read_at_most(client.get(), 4000000);
  ASSERT_TRUE(rest.has_value());
  EXPECT_LT(rest->size(), 2000008u);
  // The writer's end took its queue with it.
  EXPECT_EQ(out.send(big).error(), transport::TransportError(transport::TransportError::Kind::Closed));
}

dovek_protocol::v1::ServerFrame answer_delta(std::string text) {
  dovek_protocol::v1::ServerFrame f;
  auto& n = f.set_notification().set_turn_event_notification();
  n.thread_id = "thread-1";
  n.turn_id = "turn-1";
  n.event.emplace().set_assistant_text().text = std::move(text);
  return f;
}

// A socket read slowly but all the time: at most 512 bytes a read, with a pause after each.
class SteadyReader final : public dovek_rpc::ByteStream {
 public:
  explicit SteadyReader(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<size_t, dovek_rpc::FrameError> read_some(char* buf, size_t size) override {
    std::this_thread::sleep_for(100us);
    return fd_.read_some(buf, std::min<size_t>(size, 512));
  }

 private:
  dovek_rpc::FdStream fd_;
};

// A model streams a 10,000-line answer in 7-byte deltas with no pause, far faster than its viewer
// reads; the viewer keeps reading, keeps its connection and gets the answer whole and in order,
// followed by what came after it.
TEST(DaemonWriterTest, FastStreamReachesASteadyReaderWhole) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  dovek_fs::file::Fd client(fds[1]);
  std::optional<transport::Channel> ch = transport::channel(rt.executor());
  auto rx = std::make_shared<transport::OutboundReceiver>(std::move(ch->receiver));
  auto body = [](dovek_async::Executor ex, int fd, std::shared_ptr<transport::OutboundReceiver> rx)
      -> dovek_async::Async<std::expected<void, transport::TransportError>> {
    dovek_async::FdStream stream(ex, fd);
    auto op = write_frames(stream, *rx, 10s);
    co_return co_await std::move(op);
  };
  auto writer = dovek_async::spawn(rt.executor(), body(rt.executor(), fds[0], rx));
  std::string text;
  size_t frames = 0;
  bool ended = false;
  std::thread viewer([&] {
    SteadyReader in(client.get());
    while (auto read = dovek_rpc::read_frame(in)) {
      if (!*read) break;
      auto frame = dovek_protocol::v1::decode_server_frame(**read);
      if (!frame) break;
      ++frames;
      if (frame->response()) {
        ended = frame->response()->id == 7;
        continue;
      }
      text += frame->notification()->turn_event_notification()->event->assistant_text()->text;
    }
  });
  std::string answer;
  for (int line = 1; line <= 10'000; ++line) answer += "line " + std::to_string(line) + " of the list\n";
  for (size_t at = 0; at < answer.size(); at += 7) {
    auto sent = ch->outbound.send(answer_delta(answer.substr(at, 7)));
    ASSERT_TRUE(sent.has_value()) << "after " << at << " bytes: " << sent.error().to_string();
  }
  dovek_protocol::v1::ServerFrame last;
  last.set_response().id = 7;
  ASSERT_TRUE(ch->outbound.send(last).has_value());
  EXPECT_FALSE(ch->outbound.failure().error().has_value());
  ch.reset();
  EXPECT_TRUE(writer.wait().has_value());
  viewer.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(text.size(), answer.size());
  EXPECT_TRUE(text == answer);
  // Deltas that waited were merged: fewer frames than deltas (how many fewer is the scheduler's).
  EXPECT_LT(frames, (answer.size() + 6) / 7 + 1);
}

// A viewer that stops reading while deltas keep coming (and keep merging in the backlog) still
// loses its connection once a write has waited the whole deadline: the next send fails.
TEST(DaemonWriterTest, StoppedReaderOfMergingDeltasIsCutAtTheWriteDeadline) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  dovek_fs::file::Fd client(fds[1]);
  auto [out, rx] = transport::channel(rt.executor());
  auto body =
      [](dovek_async::Executor ex, int fd,
         transport::OutboundReceiver& rx) -> dovek_async::Async<std::expected<void, transport::TransportError>> {
    dovek_async::FdStream stream(ex, fd);
    auto op = write_frames(stream, rx, 200ms);
    co_return co_await std::move(op);
  };
  auto writer = dovek_async::spawn(rt.executor(), body(rt.executor(), fds[0], rx));
  const auto start = std::chrono::steady_clock::now();
  std::expected<void, transport::TransportError> sent;
  (void)dovek_testing::wait_until([&] { return !(sent = out.send(answer_delta(std::string(4096, 'x')))); }, 5s, 1ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent.has_value()) << "still connected after 5 s";
  EXPECT_EQ(sent.error(), transport::TransportError(transport::TransportError::Kind::Closed));
  EXPECT_GE(took, 200ms);
  auto result = writer.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "app-server output write timed out");
}

TEST(DaemonWriterTest, WritesEveryFrameThenEndsTheStream) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  dovek_fs::file::Fd client(fds[1]);
  std::optional<transport::Channel> ch = transport::channel(rt.executor());
  dovek_protocol::v1::ServerFrame small;
  small.set_response().id = 3;
  ASSERT_TRUE(ch->outbound.send(small).has_value());
  ASSERT_TRUE(ch->outbound.send(small).has_value());
  transport::OutboundReceiver rx = std::move(ch->receiver);
  ch.reset();
  auto body =
      [](dovek_async::Executor ex, int fd,
         transport::OutboundReceiver& rx) -> dovek_async::Async<std::expected<void, transport::TransportError>> {
    dovek_async::FdStream stream(ex, fd);
    auto op = write_frames(stream, rx, 10s);
    co_return co_await std::move(op);
  };
  EXPECT_TRUE(dovek_async::spawn(rt.executor(), body(rt.executor(), fds[0], rx)).wait().has_value());
  auto all = dovek_fs::file::read_at_most(client.get(), 1000);
  ASSERT_TRUE(all.has_value());
  auto one = dovek_protocol::v1::encode_frame(small);
  EXPECT_EQ(*all, *one + *one);
}

// A daemon on a socket in the state root, with a server that has no sessions: every request is
// answered with an error that carries its id.
class DaemonServeTest : public dovek_testing::TempHomeTest {
 protected:
  // `before_serve` runs once the socket listens and before the daemon accepts anything.
  void start(Options options, const std::function<void()>& before_serve = {}) {
    auto server = server::Server::create(
        *dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, nullptr,
        server::Origin{.name = server::ServerName::from("box"), .hub = nullptr, .memory = nullptr, .remote = false},
        rt_.blocking_executor());
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    auto fd = dovek_fs::unix_socket::listen(socket_, 0600);
    ASSERT_TRUE(fd.has_value());
    if (before_serve) before_serve();
    auto body = [](std::shared_ptr<server::Server> server, dovek_async::UnixListener listener, ShutdownFlag shutdown,
                   Options options) -> dovek_async::Async<void> {
      auto op = serve(std::move(server), std::move(listener), std::move(shutdown), options);
      (void)co_await std::move(op);
    };
    daemon_.emplace(dovek_async::spawn(
        rt_.loop(0).executor(), body(*server, dovek_async::UnixListener(rt_.executor(), *fd), shutdown_, options)));
  }
  void TearDown() override {
    shutdown_.set();
    if (daemon_) daemon_->wait();
  }
  dovek_testing::FrameClient connect() {
    auto c = dovek_testing::FrameClient::connect_unix(socket_);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  static std::string request(uint64_t id) {
    dovek_protocol::v1::ClientFrame frame;
    frame.set_request().id = id;
    return dovek_protocol::v1::encode_frame(frame).value_or("");
  }
  static bool answered(dovek_testing::FrameClient& client, uint64_t id, std::chrono::milliseconds within = 10s) {
    auto body = client.read_frame(within);
    if (!body) return false;
    auto frame = dovek_protocol::v1::decode_server_frame(*body);
    return frame && frame->response() && frame->response()->id == id;
  }

  dovek_async::Runtime rt_{2, 1};
  std::filesystem::path socket_ = state_root() / "control.sock";
  ShutdownFlag shutdown_;
  std::optional<dovek_async::TaskHandle<void>> daemon_;
};

// A length and part of a body, then nothing more.
const std::string kStalledFrame = std::string("\0\0\0\x64", 4) + "0123456789";

// Clients that each stop in the middle of a frame are cut at the frame deadline, so that they
// cannot hold every client slot: a client that comes after them is served once they are gone.
TEST_F(DaemonServeTest, ClientsStalledInsideAFrameAreCutAndFreeTheirSlots) {
  start({.frame_deadline = 300ms});
  std::vector<dovek_testing::FrameClient> stalled;
  for (size_t i = 0; i < MAX_CLIENTS; ++i) {
    stalled.push_back(connect());
    ASSERT_TRUE(stalled.back().write_raw(kStalledFrame)) << i;
  }
  const bool served = dovek_testing::wait_until(
      [&] {
        auto next = connect();
        return next.write_raw(request(7)) && answered(next, 7, 2s);
      },
      20s, 50ms);
  ASSERT_TRUE(served);
  for (auto& c : stalled) EXPECT_TRUE(c.reads_to_end(5s));
}

// Callers that only look whether the daemon accepts, and hang up at once (a burst of them when
// many chats start or reconnect together), take no client slot: a client that comes after a full
// limit of them is served, though the set-up of every counted client would still be waiting.
TEST_F(DaemonServeTest, ProbesThatHungUpTakeNoClientSlot) {
  std::optional<dovek_testing::HeldPool> held;
  start({}, [&] {
    held.emplace(rt_);
    for (size_t i = 0; i < MAX_CLIENTS; ++i) (void)connect();
  });
  auto client = connect();
  ASSERT_TRUE(client.write_raw(request(7)));
  // By then the daemon's loop has taken every waiting connection, the client's among them.
  const std::atomic<bool> never{false};
  (void)dovek_testing::done_after_turns(rt_.loop(0), never);
  held->release();
  EXPECT_TRUE(answered(client, 7));
}

// The deadline bounds a frame once it has begun, not the pauses between frames: a client idle
// for longer than the deadline, and a frame that arrives in pieces within it, are both served.
TEST_F(DaemonServeTest, IdleClientsAndFramesFinishedInTimeAreServed) {
  start({.frame_deadline = 1s});
  auto client = connect();
  ASSERT_TRUE(client.write_raw(request(1)));
  ASSERT_TRUE(answered(client, 1));
  std::this_thread::sleep_for(2500ms);
  const std::string frame = request(2);
  ASSERT_TRUE(client.write_raw(frame.substr(0, 5)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client.write_raw(frame.substr(5)));
  EXPECT_TRUE(answered(client, 2));
}

}  // namespace
}  // namespace dovek_app_server::daemon
