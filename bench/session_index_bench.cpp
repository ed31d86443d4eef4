// Listing saved sessions: every transcript is read whole, but only the lines that may give a
// title are parsed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "session-store/index.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace {

// 10,000 sessions of a header and ten records each (a user message, tool results, a reply).
void BM_ListSessions(benchmark::State& state) {
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state").value();
  std::filesystem::create_directories(paths.sessions_dir());
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    auto at = dovek_formats::Timestamp::from_unix(1735732800 + i);
    std::ofstream out(paths.sessions_dir() / dovek_session_store::writer::transcript_file_name(at, id));
    out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":")" << id
        << R"(","model_provider":"p","model":"m","cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
           "\n"
        << R"({"turn_id":"t1","ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":"fix the failing test in the parser module","agent_messages":[]}})"
           "\n";
    for (int k = 0; k < 8; ++k) {
      out << R"({"turn_id":"t1","ts":"2025-01-01T12:00:02Z","kind":"tool_result","data":{"call_id":"c)" << k
          << R"(","content":"exit 0\nok: 12 passed, 0 failed","images":[],"is_error":false,"committed_changes":[]}})"
             "\n";
    }
    out << R"({"turn_id":"t1","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":"Done."}})"
           "\n";
  }
  size_t listed = 0;
  for (auto _ : state) {
    auto all = dovek_session_store::index::list(paths, std::nullopt);
    if (!all) {
      state.SkipWithError("list failed");
      break;
    }
    listed = all->size();
    benchmark::DoNotOptimize(all);
  }
  if (listed != static_cast<size_t>(n)) state.SkipWithError("not every session was listed");
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ListSessions)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
