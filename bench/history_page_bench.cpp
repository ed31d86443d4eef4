// One page of a saved session's history, read from the middle of the transcript: the cost should
// not grow with the transcript's length (the page seeks to its record and reads about 256 KiB).
// Every chunk of one huge record: the cost should grow as the record does.

#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "bench/smoke.h"
#include "dovek-app-server/history.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

struct Transcript {
  std::filesystem::path path;
  uint64_t middle = 0;  // a record boundary halfway through
};

// Transcripts of about `megabytes` MB of turns (a user message, a 1.5 KB reply, a tool result),
// made once per size for the whole run.
const Transcript& transcript_of(int megabytes) {
  static dovek_testing::TempDir dir;
  static std::map<int, Transcript> made;
  if (auto it = made.find(megabytes); it != made.end()) return it->second;
  Transcript t{dir.path() / (std::to_string(megabytes) + ".jsonl"), 0};
  std::ofstream out(t.path, std::ios::binary);
  out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":"bench","model_provider":"p","model":"m",)"
      << R"("cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
      << "\n";
  const uint64_t target = static_cast<uint64_t>(megabytes) * 1'000'000;
  const std::string reply(1500, 'r');
  uint64_t written = static_cast<uint64_t>(out.tellp());
  for (int turn = 0; written < target; ++turn) {
    if (t.middle == 0 && written >= target / 2) t.middle = written;
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", turn);
    out << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":"fix the )"
        << "failing test number " << turn << R"(","agent_messages":[]}})"
        << "\n"
        << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:02Z","kind":"tool_result","data":{"call_id":"c)"
        << turn << R"(","content":"exit 0\nok: 12 passed, 0 failed","images":[],"is_error":false,)"
        << R"("committed_changes":[]}})"
        << "\n"
        << R"({"turn_id":")" << id << R"(","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":")" << reply
        << R"(","tool_calls":[]}})"
        << "\n";
    written = static_cast<uint64_t>(out.tellp());
  }
  return made.emplace(megabytes, std::move(t)).first->second;
}

void BM_HistoryPageFromTheMiddle(benchmark::State& state) {
  const auto& t = transcript_of(static_cast<int>(state.range(0)));
  dovek_app_server::history::ReadRequest request{
      .transcript = t.path, .session_id = "bench", .account_id = "local:bench", .record = t.middle};
  size_t items = 0;
  for (auto _ : state) {
    auto page = dovek_app_server::history::read_history(request);
    if (!page) {
      state.SkipWithError(page.error().message().c_str());
      break;
    }
    items = page->following.size() + (page->page ? 1 : 0);
    benchmark::DoNotOptimize(page);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_HistoryPageFromTheMiddle)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A transcript whose one record is an assistant reply of `bytes` bytes, made once per size.
const std::filesystem::path& one_huge_record(size_t bytes) {
  static dovek_testing::TempDir dir;
  static std::map<size_t, std::filesystem::path> made;
  if (auto it = made.find(bytes); it != made.end()) return it->second;
  auto path = dir.path() / ("huge-" + std::to_string(bytes) + ".jsonl");
  std::ofstream out(path, std::ios::binary);
  out << R"({"ts":"2025-01-01T12:00:00Z","kind":"meta","data":{"id":"bench","model_provider":"p","model":"m",)"
      << R"("cli_version":"1","created_at":1735732800,"cwd":"/work"}})"
      << "\n"
      << R"({"turn_id":"t","ts":"2025-01-01T12:00:03Z","kind":"assistant","data":{"text":")";
  std::string text;
  while (text.size() < bytes) text += "a long reply, line after line of it. ";
  text.resize(bytes);
  out << text << R"(","tool_calls":[]}})"
      << "\n";
  return made.emplace(bytes, std::move(path)).first->second;
}

// Every chunk of the record, as a client of one connection reads it, page after page; the CPU time.
double read_every_chunk_cpu_ms(const std::filesystem::path& path) {
  auto kept = std::make_shared<dovek_app_server::history::KeptItem>();
  dovek_app_server::history::ReadRequest request{
      .transcript = path, .session_id = "bench", .account_id = "local:bench", .kept = kept};
  timespec t0{}, t1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  size_t bytes = 0;
  for (;;) {
    auto page = dovek_app_server::history::read_history(request);
    if (!page || !page->page) return -1;
    bytes += page->page->content.size();
    if (!page->page->next_offset) break;
    request.record = page->record;
    request.offset = *page->page->next_offset;
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  benchmark::DoNotOptimize(bytes);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

// One record of N, 4N and 16N bytes read in its 64 KiB chunks: the time per byte at 4N and 16N over
// that at N (`per_byte_4n_over_n`, `per_byte_16n_over_n`) stays about 1 where a chunk costs the
// chunk, and grows with the record where each chunk reads and encodes the record again.
void BM_ChunksOfOneHugeRecordAtN4NAnd16N(benchmark::State& state) {
  // A line holds at most 8 MiB: the record of 16N bytes stays below that.
  const size_t n = dovek_bench::sized<size_t>(450000, 100000);
  std::array<double, 3> per_byte{};
  for (auto _ : state) {
    for (size_t k = 0; k < per_byte.size(); ++k) {
      const size_t size = n << (2 * k);
      const double ms = read_every_chunk_cpu_ms(one_huge_record(size));
      if (ms < 0) {
        state.SkipWithError("a page could not be read");
        return;
      }
      per_byte[k] = ms / static_cast<double>(size);
    }
  }
  state.counters["n_ms"] = per_byte[0] * static_cast<double>(n);
  state.counters["16n_ms"] = per_byte[2] * static_cast<double>(16 * n);
  state.counters["per_byte_4n_over_n"] = per_byte[1] / per_byte[0];
  state.counters["per_byte_16n_over_n"] = per_byte[2] / per_byte[0];
}
BENCHMARK(BM_ChunksOfOneHugeRecordAtN4NAnd16N)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

}  // namespace dovek_bench
