// Filing loaded sessions in the server's hub, and finding one by its saved session's id as a
// resume, a fork or a session change does: the cost of one install, and of one lookup, in a hub
// that already holds 500 sessions and in one that holds 20,000. Neither copies nor walks what is
// there, so the two per-install and the two per-lookup figures stay alike (their ratios are the
// measure).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/session_testing.h"

namespace dovek_bench {

namespace {

using dovek_app_server::hub::SessionHub;
using dovek_app_server::server_testing::FakeSession;

// Each iteration files `batch` new sessions into a hub that holds `state.range(0)` already.
void BM_HubInstallAmongLoadedSessions(benchmark::State& state) {
  const auto held = static_cast<size_t>(state.range(0));
  constexpr size_t kBatch = 100;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (size_t i = 0; i < held + kBatch; ++i) {
    const std::string id = "thread-" + std::to_string(i);
    sessions.push_back(std::make_shared<FakeSession>(id, id, "acct"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto hub = SessionHub::exclusive();
    for (size_t i = 0; i < held; ++i) hub->install(sessions[i]);
    state.ResumeTiming();
    for (size_t i = held; i < held + kBatch; ++i) benchmark::DoNotOptimize(hub->install(sessions[i]));
    state.PauseTiming();
    hub.reset();
    state.ResumeTiming();
  }
  state.counters["per_install"] = time_per(static_cast<double>(kBatch));
}

BENCHMARK(BM_HubInstallAmongLoadedSessions)
    ->Arg(500)
    ->Arg(sized<int64_t>(20'000, 1'000))
    ->Unit(benchmark::kMicrosecond);

// Each iteration looks up `batch` saved sessions by id, and one that is not loaded, in a hub that
// holds `state.range(0)`.
void BM_HubFindAmongLoadedSessions(benchmark::State& state) {
  const auto held = static_cast<size_t>(state.range(0));
  constexpr size_t kBatch = 100;
  auto hub = SessionHub::exclusive();
  std::vector<std::string> saved;
  for (size_t i = 0; i < held; ++i) {
    saved.push_back("session-" + std::to_string(i));
    hub->install(std::make_shared<FakeSession>("thread-" + std::to_string(i), saved.back(), "acct"));
  }
  const size_t step = held / kBatch;
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(hub->find_loaded(saved[i * step], "acct"));
    benchmark::DoNotOptimize(hub->find_loaded("session-absent", "acct"));
  }
  state.counters["per_lookup"] = time_per(static_cast<double>(kBatch + 1));
}

BENCHMARK(BM_HubFindAmongLoadedSessions)->Arg(500)->Arg(sized<int64_t>(20'000, 1'000))->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace dovek_bench
