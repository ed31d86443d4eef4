// The daemon's send side of a streamed answer to one viewer: each text delta goes from the turn's
// sink through the session's subscribers (activity, turn log) into the viewer's connection, and
// what one wake of the session's loop sent goes out in the flush at the end of that wake, through
// the connection's direct write. The deltas come two or three to a wake, as a model's stream
// reaches the daemon. Reported as time per delta; under callgrind, `send_wake` holds the whole
// send side.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/loop.h"
#include "async/round.h"
#include "async/runtime.h"
#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/backend/session_loop.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/transport.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_bench {

namespace {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_core::session::turn_events;
namespace transport = dovek_app_server::transport;
namespace subscribers = dovek_app_server::subscribers;

constexpr std::string_view kThread = "0195f6a2-7c1e-7b3a-9d4e-2f6b8c1a0e53";
// Eleven deltas to five wakes: 2.2 a wake, as measured on the daemon at model speed.
constexpr int kWakes[] = {2, 2, 3, 2, 2};

// The answer's deltas: 7 bytes each of a long list.
std::vector<std::string> answer_deltas(size_t count) {
  std::string answer;
  for (int line = 1; answer.size() < count * 7; ++line) answer += "- item " + std::to_string(line) + "\n";
  std::vector<std::string> deltas;
  for (size_t i = 0; i < count; ++i) deltas.push_back(answer.substr(i * 7, 7));
  return deltas;
}

v1::ServerFrame notification(v1::Notification n) {
  v1::ServerFrame f;
  f.set_notification() = std::move(n);
  return f;
}

// One wake of the session's loop: its deltas sent, and the flush at its end. The round is the
// stream reader's, open while it hands on what one read brought.
[[gnu::noinline]] void send_wake(dovek_async::Round& round, dovek_app_server::live::LiveTurnSink& sink,
                                 const std::string* deltas, int count) {
  round.open();
  for (int i = 0; i < count; ++i) sink.emit(ev::AssistantText{deltas[i]});
  round.close();
}

// Runs `fn` on `loop` and waits for it.
template <class F>
void on_loop(const dovek_async::Loop& loop, F fn) {
  std::promise<void> done;
  dovek_async::post(loop, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void BM_SendDeltasToOneViewer(benchmark::State& state) {
  const auto deltas = answer_deltas(sized<size_t>(31'000, 110));
  dovek_async::Runtime rt(1, 1);
  const dovek_async::Loop loop = rt.loop();
  size_t written = 0;
  std::optional<subscribers::Subscribers> subs;
  std::optional<transport::Channel> channel;
  on_loop(loop, [&] {
    subs.emplace(loop);
    channel.emplace(transport::channel(rt.executor()));
    // The viewer's socket takes whatever it is given at once.
    channel->receiver.write_directly([&written](std::string_view bytes) -> std::optional<size_t> {
      written += bytes.size();
      return bytes.size();
    });
    v1::ThreadStarted started;
    started.thread.emplace().thread_id = std::string(kThread);
    subs->add(1, channel->outbound, {.name = "bench"}, started);
    while (channel->receiver.try_next()) {
    }
  });
  int turn = 0;
  bool detached = false;
  for (auto _ : state) {
    const std::string turn_id = "turn-" + std::to_string(++turn);
    on_loop(loop, [&] {
      v1::Notification start;
      auto& s = start.set_turn_started();
      s.thread_id = std::string(kThread);
      s.turn_id = turn_id;
      s.set_user_message().text = "List the items";
      {
        dovek_async::Round round;
        (void)subs->send(notification(std::move(start)));
      }
      dovek_app_server::live::LiveTurnSink sink(std::string(kThread), turn_id, *subs,
                                                dovek_app_server::live::kInteractiveOutputLimit, nullptr,
                                                dovek_app_server::backend::SessionLoop(loop));
      size_t at = 0;
      dovek_async::Round reading;
      reading.close();
      for (size_t wake = 0; at < deltas.size(); ++wake) {
        const int count = std::min<int>(kWakes[wake % std::size(kWakes)], static_cast<int>(deltas.size() - at));
        send_wake(reading, sink, &deltas[at], count);
        at += static_cast<size_t>(count);
      }
      v1::Notification end;
      auto& c = end.set_turn_completed();
      c.thread_id = std::string(kThread);
      c.turn_id = turn_id;
      dovek_async::Round round;
      (void)subs->send(notification(std::move(end)));
      detached = detached || !subs->contains(1);
    });
    if (detached) {
      state.SkipWithError("the viewer was detached");
      break;
    }
  }
  state.counters["per_delta"] = time_per(static_cast<double>(deltas.size()));
  state.counters["bytes_per_delta"] = benchmark::Counter(
      static_cast<double>(written) / static_cast<double>(deltas.size()) / static_cast<double>(std::max<int>(turn, 1)));
  on_loop(loop, [&] {
    channel.reset();
    subs.reset();
  });
}
BENCHMARK(BM_SendDeltasToOneViewer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace dovek_bench
