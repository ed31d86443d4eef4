// The subagent coordinator alone: round trips of spawn, message and wait against children in
// this process that answer at once and write no transcript, and the resident memory of a finished
// child that keeps its worker (an idle child).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "bench/per_unit.h"
#include "dovek-runtime/subagents/root_sync.h"
#include "dovek-runtime/subagents/subagents.h"

namespace dovek_bench::subagents_bench {

namespace sa = dovek_runtime::subagents;

constexpr int kOpsPerRun = 200;

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A turn that starts with "hold" waits until cancelled; any other ends at once.
class InstantWorker final : public sa::AgentWorker {
 public:
  dovek_async::Async<sa::TurnOutcome> run_turn(sa::TurnInput input, sa::CancelToken cancel) override {
    if (auto* task = std::get_if<sa::TurnInput::Task>(&input.value); task && task->message.starts_with("hold")) {
      auto cancelled = cancel.cancelled();
      co_await std::move(cancelled);
      co_return sa::TurnOutcome::finished(sa::AgentState::Interrupted, std::nullopt);
    }
    co_return sa::TurnOutcome::finished(sa::AgentState::Completed, "done");
  }
  dovek_async::Async<void> shutdown() override { co_return; }
};

class InstantFactory final : public sa::AgentWorkerFactory {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, std::string>> canonical_workdir(
      sa::RootContext context, sa::SpawnAgentArgs) override {
    co_return context.workspace;
  }
  [[nodiscard]] dovek_async::Async<std::expected<std::unique_ptr<sa::AgentWorker>, std::string>> create(
      sa::ChildSpec) override {
    co_return std::make_unique<InstantWorker>();
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> shutdown() override {
    co_return std::expected<void, std::string>{};
  }
};

sa::RootContext root() {
  sa::RootContext c;
  c.session_id = "bench-root";
  c.account_id = "acct";
  c.model = "model";
  c.workspace = "/bench";
  return c;
}

struct Coordinator {
  dovek_async::Runtime rt{2, 1};
  sa::CoordinatorLink link = sa::start_coordinator(rt.executor(), root(), std::make_shared<InstantFactory>(), {});
  ~Coordinator() {
    dovek_async::block_on(rt.executor(), [](sa::CoordinatorLink l) -> dovek_async::Async<void> {
      auto stopping = l.shutdown();
      (void)co_await std::move(stopping);
      auto joining = l.join();
      co_await std::move(joining);
    }(link));
  }
  void run(dovek_async::Async<void> op) { dovek_async::block_on(rt.executor(), std::move(op)); }
};

sa::SpawnAgentArgs task(std::string message) {
  sa::SpawnAgentArgs args;
  args.message = std::move(message);
  return args;
}

// Wall time per coordinator operation: each iteration runs kOpsPerRun of them.
void report(benchmark::State& state) { state.counters["per_op"] = time_per(kOpsPerRun); }

std::string spawn_and_settle(Coordinator& c, std::string message) {
  std::string id;
  c.run([](sa::CoordinatorLink l, std::string message, std::string& id) -> dovek_async::Async<void> {
    auto spawning = l.spawn(task(std::move(message)), {});
    auto child = co_await std::move(spawning);
    if (!child) throw std::runtime_error(child.error());
    id = child->agent_id;
  }(c.link, std::move(message), id));
  return id;
}

// A spawn, answered once the child's first turn has started, then a wait for its end: two round
// trips and a child's whole life.
void BM_SpawnThenWait(benchmark::State& state) {
  Coordinator c;
  for (auto _ : state) {
    c.run([](sa::CoordinatorLink l) -> dovek_async::Async<void> {
      for (int i = 0; i < kOpsPerRun; ++i) {
        auto spawning = l.spawn(task("go"), {});
        auto child = co_await std::move(spawning);
        if (!child) throw std::runtime_error(child.error());
        auto waiting = l.wait({child->agent_id}, std::chrono::seconds(5), {});
        auto done = co_await std::move(waiting);
        if (!done) throw std::runtime_error(done.error());
      }
    }(c.link));
  }
  report(state);
}
BENCHMARK(BM_SpawnThenWait)->UseRealTime()->Unit(benchmark::kMillisecond);

// A message from the root to a running child; the child's own wait takes its mailbox after every
// 30 (one more round trip per 30).
void BM_SendMessage(benchmark::State& state) {
  Coordinator c;
  auto id = spawn_and_settle(c, "hold");
  auto child = c.link.for_child(*sa::AgentId::parse(id));
  for (auto _ : state) {
    c.run([](sa::CoordinatorLink root, sa::CoordinatorLink child, std::string id) -> dovek_async::Async<void> {
      for (int i = 0; i < kOpsPerRun; ++i) {
        auto sending = root.send_message(id, "ping", {});
        auto sent = co_await std::move(sending);
        if (!sent) throw std::runtime_error(sent.error());
        if (i % 30 == 29 || i + 1 == kOpsPerRun) {
          auto taking = child.wait_state({});
          auto taken = co_await std::move(taking);
          if (!taken) throw std::runtime_error(taken.error());
        }
      }
    }(c.link, child, id));
  }
  report(state);
}
BENCHMARK(BM_SendMessage)->UseRealTime()->Unit(benchmark::kMillisecond);

// A wait on a child that has already finished: one round trip.
void BM_WaitOnFinishedChild(benchmark::State& state) {
  Coordinator c;
  auto id = spawn_and_settle(c, "go");
  for (auto _ : state) {
    c.run([](sa::CoordinatorLink l, std::string id) -> dovek_async::Async<void> {
      for (int i = 0; i < kOpsPerRun; ++i) {
        auto waiting = l.wait({id}, std::chrono::seconds(5), {});
        auto done = co_await std::move(waiting);
        if (!done || done->snapshots.front().state != sa::AgentState::Completed) {
          throw std::runtime_error("the child did not finish");
        }
      }
    }(c.link, id));
  }
  report(state);
}
BENCHMARK(BM_WaitOnFinishedChild)->UseRealTime()->Unit(benchmark::kMillisecond);

// The resident growth per finished child that keeps its worker, over the 32 a coordinator keeps.
void BM_IdleChildMemory(benchmark::State& state) {
  constexpr int kChildren = 32;
  for (auto _ : state) {
    Coordinator c;
    (void)spawn_and_settle(c, "warm up");
    uint64_t before = resident_bytes();
    size_t heap_before = ::mallinfo2().uordblks;
    for (int i = 0; i < kChildren; ++i) {
      auto id = spawn_and_settle(c, "go");
      c.run([](sa::CoordinatorLink l, std::string id) -> dovek_async::Async<void> {
        auto waiting = l.wait({id}, std::chrono::seconds(5), {});
        (void)co_await std::move(waiting);
      }(c.link, id));
    }
    uint64_t after = resident_bytes();
    size_t heap_after = ::mallinfo2().uordblks;
    state.counters["resident_per_idle_child"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(kChildren);
    state.counters["heap_per_idle_child"] =
        static_cast<double>(heap_after > heap_before ? heap_after - heap_before : 0) / static_cast<double>(kChildren);
  }
}
BENCHMARK(BM_IdleChildMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace dovek_bench::subagents_bench
