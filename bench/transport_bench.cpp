// A turn's events to one viewer over a Unix socket: 10,000 small turn-event frames through a
// connection's outbound queue, the daemon's writer and the socket, read and decoded by the client;
// and the encoding of one such frame alone.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/fd_stream.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/daemon.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/codec.h"
#include "fs/file.h"
#include "rpc/frame.h"

namespace dovek_bench {

namespace {

// Shared by the frames built, the check for lost events and the item count, so the three stay in
// step.
constexpr int kEvents = 10000;

std::vector<dovek_protocol::v1::ServerFrame> fake_turn() {
  std::vector<dovek_protocol::v1::ServerFrame> frames(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    auto& n = frames[i].set_notification().set_turn_event_notification();
    n.thread_id = "0195f6a2-7c1e-7b3a-9d4e-2f6b8c1a0e53";
    n.turn_id = "turn-1";
    n.event.emplace().set_assistant_text().text = "token " + std::to_string(i);
  }
  return frames;
}

// Each iteration sets up its own socket pair, viewer thread, channel and writer task, so their
// setup and teardown are timed along with the frames.
void BM_TurnEventsToOneViewerOverTheSocket(benchmark::State& state) {
  dovek_async::Runtime rt(2, 1);
  const auto frames = fake_turn();
  for (auto _ : state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) state.SkipWithError("socketpair");
    // Written by the viewer thread alone and read here only after `join`, so it needs no atomic.
    int decoded = 0;
    std::thread viewer([&] {
      dovek_fs::file::Fd in(fds[1]);
      dovek_rpc::FdStream stream(in.get());
      while (auto body = dovek_rpc::read_frame(stream)) {
        if (!*body) break;
        // A frame that fails to decode is not counted, so it shows up as a lost event in the check
        // after the join.
        if (dovek_protocol::v1::decode_server_frame(**body)) ++decoded;
      }
    });
    // Held in an optional so that the channel can be destroyed in the middle of the iteration,
    // while the receiver moved out of it lives on.
    std::optional<dovek_app_server::transport::Channel> ch = dovek_app_server::transport::channel(rt.executor());
    auto rx = std::make_shared<dovek_app_server::transport::OutboundReceiver>(std::move(ch->receiver));
    // Takes everything as parameters and captures nothing: parameters are kept in the coroutine's
    // frame across suspensions, whereas captures would live in the lambda object. The shared
    // pointer keeps the receiver alive for as long as the writer runs.
    auto writer = [](dovek_async::Executor ex, int fd,
                     std::shared_ptr<dovek_app_server::transport::OutboundReceiver> rx) -> dovek_async::Async<void> {
      dovek_async::FdStream out(ex, fd);
      auto op = dovek_app_server::daemon::write_frames(out, *rx, std::chrono::seconds(10));
      (void)co_await std::move(op);
    };
    auto task = dovek_async::spawn(rt.executor(), writer(rt.executor(), fds[0], rx));
    (void)ch->outbound.send_replay(frames);
    // Gives up this side's outbound handle once the frames are sent and before waiting for the
    // writer. The receiver is unaffected, as `rx` owns it.
    ch.reset();
    task.wait();
    viewer.join();
    if (decoded != kEvents) state.SkipWithError("events lost");
  }
  // One item is one frame, so the reported rate is events per second and not turns per second.
  state.SetItemsProcessed(state.iterations() * kEvents);
}
// Wall time, because the writing and decoding happen on other threads, whose CPU time the main
// thread's clock would miss.
BENCHMARK(BM_TurnEventsToOneViewerOverTheSocket)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame of one streamed text delta, encoded as a connection's queue encodes each one.
void BM_EncodeTextDeltaFrame(benchmark::State& state) {
  // Built once outside the loop, so that only the encoding and the release of its result are
  // timed.
  dovek_protocol::v1::ServerFrame frame;
  auto& n = frame.set_notification().set_turn_event_notification();
  n.thread_id = "0195f6a2-7c1e-7b3a-9d4e-2f6b8c1a0e53";
  n.turn_id = "turn-1";
  n.event.emplace().set_assistant_text().text = "token 42";
  for (auto _ : state) {
    auto bytes = dovek_protocol::v1::encode_frame(frame);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeTextDeltaFrame);

}  // namespace

}  // namespace dovek_bench
