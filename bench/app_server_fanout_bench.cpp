// A turn's fan-out to its viewer: 10,000 small events of a fake turn sent through the session's
// subscribers (activity, turn log, frame encoding) into the viewer's transport channel, and taken
// off the queue as its writer would; then the same turn carried on over a Unix socket by the
// daemon's writer to a viewer that reads and decodes every frame. Reported as events per second.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "async/awaitable.h"
#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace {

using dovek_app_server::testing::FakeSession;
namespace transport = dovek_app_server::transport;

constexpr int kEvents = 10'000;
// The writer takes frames well before the 64-frame queue fills: a live send never waits.
constexpr int kBurst = 32;

void attach(const FakeSession& session, const transport::Outbound& outbound) {
  auto started = session.thread_started();
  session.subscribers().add(1, outbound, {.name = "bench"}, started);
}

// The writer on the sending thread: what is queued is taken after every burst.
void BM_FanOutTurn(benchmark::State& state) {
  dovek_async::Runtime rt(1, 1);
  FakeSession session("thread-1", "saved-1", "acct");
  auto [outbound, receiver] = transport::channel(rt.executor());
  attach(session, outbound);
  while (receiver.try_next()) {
  }
  size_t bytes = 0;
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) state.SkipWithError("the viewer was detached");
      if (i % kBurst == kBurst - 1) {
        while (auto frame = receiver.try_next()) bytes += frame->size();
      }
    }
    session.complete_turn(turn_id);
    while (auto frame = receiver.try_next()) bytes += frame->size();
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FanOutTurn)->Unit(benchmark::kMillisecond);

// The writer as a task of the runtime, awaiting each frame; the turn waits for it after every
// burst, as a turn's events arrive in runs at model speed.
void BM_FanOutTurnToWriterTask(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  FakeSession session("thread-1", "saved-1", "acct");
  auto channel = transport::channel(rt.executor());
  attach(session, channel.outbound);
  std::atomic<int64_t> taken{0};
  auto writer = dovek_async::spawn(
      rt.executor(), [](transport::OutboundReceiver& rx, std::atomic<int64_t>& taken) -> dovek_async::Async<void> {
        for (;;) {
          auto op = rx.next();
          auto frame = co_await std::move(op);
          if (!frame) co_return;
          taken.fetch_add(1, std::memory_order_release);
        }
      }(channel.receiver, taken));
  int64_t sent = 1;  // the thread's start
  auto wait_for_writer = [&] {
    while (taken.load(std::memory_order_acquire) < sent) {
    }
  };
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    ++sent;
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) state.SkipWithError("the viewer was detached");
      ++sent;
      if (i % kBurst == kBurst - 1) wait_for_writer();
    }
    session.complete_turn(turn_id);
    ++sent;
    wait_for_writer();
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  channel.receiver.close();
  session.subscribers().remove(1);
  writer.wait();
}
BENCHMARK(BM_FanOutTurnToWriterTask)->Unit(benchmark::kMillisecond)->UseRealTime();

// The viewer at the far end of a Unix socket: the daemon's writer puts the frames on the socket,
// and a client thread reads and decodes every one. The turn lets the viewer catch up after every
// burst, so that the 64-frame queue never fills.
void BM_FanOutTurnOverTheSocket(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::atomic<int64_t> decoded{0};
  std::thread viewer([fd = fds[1], &decoded] {
    dovek_fs::file::Fd in(fd);
    dovek_rpc::FdStream stream(in.get());
    while (auto body = dovek_rpc::read_frame(stream)) {
      if (!*body) break;
      if (dovek_protocol::v1::decode_server_frame(**body)) decoded.fetch_add(1, std::memory_order_release);
    }
  });
  FakeSession session("thread-1", "saved-1", "acct");
  std::optional<transport::Channel> channel = transport::channel(rt.executor());
  auto frames = std::make_shared<transport::OutboundReceiver>(std::move(channel->receiver));
  auto write = [](dovek_async::Executor ex, int fd,
                  std::shared_ptr<transport::OutboundReceiver> frames) -> dovek_async::Async<void> {
    dovek_async::FdStream out(ex, fd);
    auto op = dovek_app_server::daemon::write_frames(out, *frames, dovek_app_server::daemon::WRITE_DEADLINE);
    (void)co_await std::move(op);
  };
  auto writer = dovek_async::spawn(rt.executor(), write(rt.executor(), fds[0], frames));
  attach(session, channel->outbound);
  int64_t sent = 1;  // the thread's start
  auto catch_up = [&](int64_t slack) {
    while (decoded.load(std::memory_order_acquire) < sent - slack) std::this_thread::yield();
  };
  int turn = 0;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    session.start_turn(turn_id);
    ++sent;
    for (int i = 0; i < kEvents; ++i) {
      if (!session.text(turn_id, "tok" + std::to_string(i % 10) + " ")) {
        state.SkipWithError("the viewer was detached");
        break;
      }
      ++sent;
      if (i % kBurst == kBurst - 1) catch_up(kBurst);
    }
    session.complete_turn(turn_id);
    ++sent;
    catch_up(0);
  }
  state.SetItemsProcessed(state.iterations() * (kEvents + 2));
  // The last sender gone, the writer ends the stream and the viewer its reading.
  session.subscribers().remove(1);
  channel.reset();
  writer.wait();
  viewer.join();
}
BENCHMARK(BM_FanOutTurnOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
