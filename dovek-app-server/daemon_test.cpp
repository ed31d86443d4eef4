#include "dovek-app-server/daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"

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

}  // namespace
}  // namespace dovek_app_server::daemon
