// One page of the app-server's saved-session list: with the recency index valid only headers
// (and, without a stored title, the first record) are read; without it every transcript is
// scanned once to derive its recency.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "dovek-app-server/session_list.h"
#include "dovek-app-server/session_list/recency.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace {

// `n` sessions of a header and ten records each (a user message, tool results, a reply).
dovek_config::paths::Paths write_sessions(const std::filesystem::path& root, int n) {
  auto paths = dovek_config::paths::Paths::from_root(root).value();
  std::filesystem::create_directories(paths.sessions_dir());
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
    out << R"({"turn_id":"t1","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":"Done.","tool_calls":[]}})"
           "\n";
  }
  return paths;
}

void list_page(benchmark::State& state, bool warm) {
  dovek_testing::TempDir dir;
  const int n = static_cast<int>(state.range(0));
  auto paths = write_sessions(dir.path() / "state", n);
  const auto index = paths.sessions_dir() / dovek_app_server::session_list::recency::kIndexFile;
  if (warm) (void)dovek_app_server::session_list::list_sessions(paths, "local:p", false, std::nullopt);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      std::filesystem::remove(index);
      state.ResumeTiming();
    }
    auto page = dovek_app_server::session_list::list_sessions(paths, "local:p", false, std::nullopt);
    if (!page || page->sessions.size() != 50) {
      state.SkipWithError("the page was not listed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["sessions_per_s"] =
      benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SessionListWarmIndex(benchmark::State& state) { list_page(state, /*warm=*/true); }
void BM_SessionListColdIndex(benchmark::State& state) { list_page(state, /*warm=*/false); }
BENCHMARK(BM_SessionListWarmIndex)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionListColdIndex)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
