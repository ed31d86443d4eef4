#include "dovek-app-server/stdio_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-protocol/v1/codec.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "fs/file.h"
#include "testing/wait_until.h"

namespace dovek_app_server::stdio_io {
namespace {

using namespace std::chrono_literals;
using transport::TransportError;

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = dovek_fs::file::Fd(fds[0]);
    write = dovek_fs::file::Fd(fds[1]);
  }
  dovek_fs::file::Fd read, write;
};

std::string framed(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

// What the input thread hands over for `bytes` on the input, up to its end.
std::vector<transport::InboundItem> read_all(std::string bytes) {
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  std::thread feed([&] {
    (void)dovek_fs::file::write_all(p.write.get(), bytes);
    (void)p.write.close();
  });
  auto rx = spawn_reader(rt.executor(), p.read.get());
  EXPECT_TRUE(rx.has_value());
  auto body = [](transport::InboundReceiver rx) -> dovek_async::Async<std::vector<transport::InboundItem>> {
    std::vector<transport::InboundItem> items;
    for (;;) {
      auto op = rx.next();
      auto item = co_await std::move(op);
      if (!item) break;
      items.push_back(std::move(*item));
    }
    co_return items;
  };
  auto items = dovek_async::spawn(rt.executor(), body(std::move(*rx))).wait();
  feed.join();
  return items;
}

TEST(StdioReaderTest, FramesThenACleanEnd) {
  auto items = read_all(framed("one") + framed(std::string(1048576, 'x')));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(*items[0], "one");
  EXPECT_EQ(items[1]->size(), 1048576u);
}

TEST(StdioReaderTest, MalformedInputIsTheLastItem) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {framed("a") + std::string("\0\0", 2), "app-server input read failed"},
      {framed("a") + std::string("\0\0\0\0", 4) + framed("b"), "app-server frame is empty"},
      {framed("a") + std::string("\x00\x10\x00\x01", 4), "app-server frame exceeds its size limit"},
      {framed("a") + std::string("\0\0\0\5ab", 6), "app-server input read failed"},
  };
  for (const auto& c : cases) {
    auto items = read_all(c.bytes);
    ASSERT_EQ(items.size(), 2u) << c.text;
    EXPECT_EQ(*items[0], "a");
    ASSERT_FALSE(items[1].has_value());
    EXPECT_EQ(items[1].error().to_string(), c.text);
  }
}

dovek_protocol::v1::ServerFrame text_frame(size_t size) {
  dovek_protocol::v1::ServerFrame f;
  f.set_response().set_error().message = std::string(size, 'x');
  return f;
}

// An output nobody reads: the frame that does not fit is not written within the timeout.
TEST(StdioWriterTest, OutputThatStopsReadingTimesOut) {
  std::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  auto [out, rx] = transport::channel(rt.executor());
  ASSERT_TRUE(out.send(text_frame(200000)).has_value());
  auto forwarder = spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(rx), out.failure(), 200ms);
  ASSERT_TRUE(forwarder.has_value());
  auto r = forwarder->wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "app-server output write timed out");
  EXPECT_EQ(out.failure().error(), TransportError(TransportError::Kind::WriteTimeout));
  // The writer thread stays in its write until the reading end goes; its descriptor stays open
  // for the rest of the run so that the thread never writes to a number reused meanwhile.
  (void)p.read.close();
  static std::vector<dovek_fs::file::Fd> kept;
  kept.push_back(std::move(p.write));
}

TEST(StdioWriterTest, OutputGoneIsAFailedWrite) {
  std::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  (void)p.read.close();
  auto [out, rx] = transport::channel(rt.executor());
  ASSERT_TRUE(out.send(text_frame(10)).has_value());
  auto forwarder = spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(rx), out.failure(), 10s);
  ASSERT_TRUE(forwarder.has_value());
  auto r = forwarder->wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "app-server output write failed");
}

// A write that fails is the connection's failure from the moment its queue closes: a frame sent
// after that close, while the forwarder has not run yet (here its loop is held), fails with the
// write's error, and the whole run then ends with "app-server output write failed", not with
// "app-server output channel closed".
TEST(StdioWriterTest, AFailedWriteIsRecordedBeforeTheQueueCloses) {
  std::signal(SIGPIPE, SIG_IGN);
  dovek_async::Runtime rt(1, 1);
  Pipe p;
  (void)p.read.close();
  std::promise<void> release;
  std::promise<void> held;
  dovek_async::post(rt.executor(), [&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  auto [out, rx] = transport::channel(rt.executor());
  ASSERT_TRUE(out.send(text_frame(10)).has_value());
  auto forwarder = spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(rx), out.failure(), 10s);
  ASSERT_TRUE(forwarder.has_value());
  std::expected<void, TransportError> sent;
  for (size_t i = 0; i < 100000 && sent; ++i) {
    // Within the queue's room: a writer slow to start would otherwise see it exhausted first.
    if (i + 2 >= transport::OUTBOUND_CAPACITY) {
      ASSERT_TRUE(dovek_testing::wait_until([&] { return out.failure().error().has_value(); }));
    }
    sent = out.send(text_frame(10));
    if (sent) std::this_thread::sleep_for(100us);
  }
  release.set_value();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "app-server output write failed");
  EXPECT_EQ(out.failure().error(), TransportError(TransportError::Kind::Write));
  auto r = forwarder->wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "app-server output write failed");
}

// The end of the outbound queue ends the bridge without a failure; once the last raising handle
// is gone, a waiter on the signal gets Closed.
TEST(StdioWriterTest, EndOfTheQueueFinishesWithoutFailure) {
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  std::optional<transport::Channel> ch = transport::channel(rt.executor());
  ASSERT_TRUE(ch->outbound.send(text_frame(10)).has_value());
  transport::FailureSignal watcher = ch->outbound.failure().watcher();
  auto forwarder =
      spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(ch->receiver), ch->outbound.failure(), 10s);
  ASSERT_TRUE(forwarder.has_value());
  ch.reset();
  EXPECT_TRUE(forwarder->wait().has_value());
  auto written = dovek_fs::file::read_at_most(p.read.get(), 4 + 14);
  ASSERT_TRUE(written.has_value());
  EXPECT_FALSE(written->empty());
  EXPECT_EQ(dovek_async::spawn(rt.executor(), watcher.wait()).wait(), TransportError(TransportError::Kind::Closed));
}

// Each write has its own deadline: an output that stays quiet for longer than the timeout between
// frames is no failure, and the frames arrive whole and in order.
TEST(StdioWriterTest, QuietSpellsLongerThanTheTimeoutAreNoFailure) {
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  std::optional<transport::Channel> ch = transport::channel(rt.executor());
  auto forwarder =
      spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(ch->receiver), ch->outbound.failure(), 100ms);
  ASSERT_TRUE(forwarder.has_value());
  dovek_protocol::v1::ServerFrame first = text_frame(3);
  dovek_protocol::v1::ServerFrame second = text_frame(5);
  ASSERT_TRUE(ch->outbound.send(first).has_value());
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(ch->outbound.send(second).has_value());
  EXPECT_FALSE(forwarder->is_finished());
  ch.reset();
  EXPECT_TRUE(forwarder->wait().has_value());
  const auto a = dovek_protocol::v1::encode_frame(first);
  const auto b = dovek_protocol::v1::encode_frame(second);
  ASSERT_TRUE(a && b);
  auto written = dovek_fs::file::read_at_most(p.read.get(), a->size() + b->size());
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, *a + *b);
}

// An aborted forwarder closes the queue: the connection's later sends fail as Closed.
TEST(StdioWriterTest, AbortClosesTheQueue) {
  dovek_async::Runtime rt(2, 1);
  Pipe p;
  auto [out, rx] = transport::channel(rt.executor());
  auto forwarder = spawn_writer_with_timeout(rt.executor(), p.write.get(), std::move(rx), out.failure(), 10s);
  ASSERT_TRUE(forwarder.has_value());
  forwarder->abort();
  EXPECT_ANY_THROW((void)forwarder->wait());
  auto sent = out.send(text_frame(1));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), TransportError(TransportError::Kind::Closed));
}

}  // namespace
}  // namespace dovek_app_server::stdio_io
