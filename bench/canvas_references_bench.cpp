// The canvas references of a saved chat, read for the chat's canvas list and the canvas handoff:
// the cost should grow with the number of canvas records only, whether each names a new canvas or
// updates one already listed; and the open canvases of a retiring session matched to those references,
// whose time per canvas stays alike whether the session has 500 or 8,000 of them; and the hand-over
// of as many sessions into a handoff record that already holds them, alike per session.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <utility>

#include "async/runtime.h"
#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/saved_canvases.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

// A transcript of `records` canvas records, made once per size and shape for the whole run: with
// `distinct` each record names a canvas of its own, else they update 16 canvases in turn.
const std::filesystem::path& transcript_of(int records, bool distinct) {
  static dovek_testing::TempDir dir;
  static std::map<std::pair<int, bool>, std::filesystem::path> made;
  if (auto it = made.find({records, distinct}); it != made.end()) return it->second;
  auto path = dir.path() / (std::to_string(records) + (distinct ? "-distinct" : "-updated") + ".jsonl");
  std::ofstream out(path, std::ios::binary);
  out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":"bench","model_provider":"p","model":"m",)"
      << R"("cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
      << "\n";
  for (int i = 0; i < records; ++i) {
    const int canvas = distinct ? i : i % 16;
    out << R"({"ts":"2025-01-01T12:00:01Z","kind":"canvas","data":{"id":"canvas-)" << canvas << R"(","title":"Flow )"
        << i << R"(","path":"/work/visuals/flow-)" << canvas << R"("}})"
        << "\n";
  }
  return made.emplace(std::make_pair(records, distinct), std::move(path)).first->second;
}

void BM_CanvasReferences(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto& path = transcript_of(records, state.range(1) != 0);
  size_t listed = 0;
  for (auto _ : state) {
    auto refs = dovek_app_server::canvas::read_references(path, "bench", "local:bench");
    if (!refs) {
      state.SkipWithError(refs.error().message().c_str());
      break;
    }
    listed = refs->size();
    benchmark::DoNotOptimize(refs);
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_CanvasReferences)
    ->ArgsProduct({{1000, 10000, sized(40000, 2000)}, {1, 0}})
    ->ArgNames({"records", "distinct"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OpenCanvasesKnownToReferences(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<dovek_app_server::canvas_recovery::OpenCanvas> open;
  std::vector<dovek_session_store::canvas::CanvasReference> references;
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "canvas-" + std::to_string(i);
    open.push_back({.id = id, .folder = "/work/visuals/" + id});
    references.push_back({.id = std::to_string(count - i) + "-" + id, .title = "t", .path = "/work/visuals/" + id});
    references.push_back({.id = id, .title = "t", .path = "/work/visuals/" + id});
  }
  for (auto _ : state) {
    auto kept = dovek_app_server::canvas_recovery::known_canvases(open, references);
    if (kept.size() != count) state.SkipWithError("an open canvas was not matched");
    benchmark::DoNotOptimize(kept);
  }
  state.counters["per_canvas"] = dovek_bench::time_per(static_cast<double>(count));
}
BENCHMARK(BM_OpenCanvasesKnownToReferences)->Arg(500)->Arg(sized<int64_t>(8'000, 1'000))->Unit(benchmark::kMillisecond);

void BM_HandOffSessionsAlreadyRecorded(benchmark::State& state) {
  namespace recovery = dovek_app_server::canvas_recovery;
  const auto count = static_cast<size_t>(state.range(0));
  dovek_testing::TempDir dir;
  const auto paths = *dovek_config::paths::Paths::from_root(dir.path());
  std::vector<recovery::PreviewSession> entries;
  for (size_t i = 0; i < count; ++i)
    entries.push_back({.session_id = "session-" + std::to_string(i), .account_id = "a", .canvases = {"c1", "c2"}});
  if (!recovery::write(paths, entries)) state.SkipWithError("the handoff record could not be written");
  dovek_async::Runtime rt(1, 1);
  for (auto _ : state) {
    // A fresh server each time, which reads the record before it merges the sessions into it.
    recovery::Handoff handoff{rt.blocking_executor()};
    auto merged = dovek_testing::block_on_value(rt.executor(), handoff.hand_off(paths, entries));
    if (!merged) state.SkipWithError(merged.error().to_string().c_str());
  }
  state.counters["per_session"] = dovek_bench::time_per(static_cast<double>(count));
}
BENCHMARK(BM_HandOffSessionsAlreadyRecorded)
    ->Arg(500)
    ->Arg(sized<int64_t>(8'000, 1'000))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace dovek_bench
