// A turn's fan-out to its viewer: 10,000 small events of a fake turn sent through the session's
// subscribers (activity, turn log, frame encoding) into the viewer's transport channel, and taken
// off the queue as its writer would. Reported as events per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/transport.h"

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

}  // namespace
