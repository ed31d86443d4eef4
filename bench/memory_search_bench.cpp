// Searching the memory of a project whose raw folder holds 20,000 notes: every name is listed and
// ranked, but only 64 files are read. And searching a MEMORY.md of n pinned entries that all
// hold the term: the time per entry stays flat as their number grows.

#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/per_unit.h"
#include "bench/smoke.h"
#include "config/paths.h"
#include "memory/curated.h"
#include "memory/identity.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/search.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

using dovek_memory::MemoryScope;
namespace raw = dovek_memory::raw;

constexpr int kNotes = 20'000;
// 20,000 notes at 100 ranges each make the 200 sessions.
constexpr int kRangesPerSession = 100;

// The id is derived from the category and the text, so it is computed first, while both strings
// are still intact; only then are they moved into the candidate.
raw::MemoryCandidate bench_candidate(const raw::MemorySource& source, std::string category, std::string text) {
  std::string id = raw::candidate_id(source, MemoryScope::Project, category, text);
  return raw::MemoryCandidate{
      .id = std::move(id), .scope = MemoryScope::Project, .category = std::move(category), .text = std::move(text)};
}

// The project scope of a state root under `root`: 20,000 durable raw notes of 200 sessions, a
// MEMORY.md of 20 pinned entries, and a state file with the task titles of the newest notes.
dovek_memory::store::MemoryStore write_project_memory(const std::filesystem::path& root) {
  auto paths = dovek_config::paths::Paths::from_root(root);
  dovek_memory::store::MemoryStore store(
      *paths, dovek_memory::identity::ProjectMemoryIdentity::from_canonical_root("/srv/bench"),
      /*explicit_writes=*/true);
  // An early return hands back a store without notes; the caller notices because its first search
  // then finds too little.
  if (!store.ensure_scope_dirs(MemoryScope::Project)) return store;
  const std::filesystem::path raw_dir = store.scope_paths(MemoryScope::Project)->raw_dir;
  const char* topics[] = {"the deploy script", "unit tests", "the release branch", "code review", "the build cache"};
  dovek_memory::state::MemoryState state;
  auto& scope_state = state.scopes[*store.scope_key(MemoryScope::Project)];
  for (int i = 0; i < kNotes; ++i) {
    const std::string session = "session-" + std::to_string(i / kRangesPerSession);
    // Each note covers the 4,096 bytes after the previous one of its session: note 12,345 is range
    // 45 of session-123, bytes 184,320 to 188,416.
    const uint64_t start = static_cast<uint64_t>(i % kRangesPerSession) * 4096;
    // Notes are one minute apart, so a higher i is always newer and the last is 1,199,940 seconds,
    // nearly 14 days, after the first.
    raw::MemorySource source{.session_id = session,
                             .byte_start = start,
                             .byte_end = start + 4096,
                             .generated_at = 1'735'000'000 + int64_t{i} * 60,
                             .content_hash = std::string(64, 'c')};
    // The topics take turns, so every fifth note, 4,000 in all, names the deploy script that the
    // benchmark searches for.
    const std::string topic = topics[i % 5];
    // All three candidates name the topic; the task's first line is its title and the account
    // follows on the next line.
    auto note = raw::RawMemoryNote::create(
        source, MemoryScope::Project,
        {bench_candidate(source, "fact", "Running " + topic + " needs the staging credentials loaded first."),
         bench_candidate(source, "workflow", "Before merging, check " + topic + " and note the outcome."),
         bench_candidate(source, "task", "Fix " + topic + "\nThe account of task " + std::to_string(i) + ".")});
    const std::string name = *dovek_memory::raw_files::raw_note_file_name(source);
    std::ofstream(raw_dir / name, std::ios::binary) << *note->to_markdown();
    // Called in range order, so each start is the end of the session's previous range, from 0 up
    // to 409,600.
    state.advance_session(session, start, start + 4096, source.content_hash);
    // Only notes 19,744 to 19,999 get a title; 51 of these 256 titles name the deploy script.
    if (i >= kNotes - 256) scope_state.task_titles[name] = "fix " + topic;
  }
  auto memory = dovek_memory::curated::CuratedMemory::fresh();
  for (int i = 0; i < 20; ++i) {
    // append_pinned returns the extended memory, so each result replaces the last; 4 of the 20
    // rules name the deploy script.
    memory = *memory.append_pinned("Pinned rule " + std::to_string(i) + ": keep " + topics[i % 5] + " green.");
  }
  (void)store.write_curated(MemoryScope::Project, memory.text());
  (void)dovek_memory::state::write_state(store, state);
  return store;
}

void BM_MemorySearch20kRawNotes(benchmark::State& state) {
  dovek_testing::TempDir dir;
  // The 20,000 files are written here, outside the timed loop.
  const auto store = write_project_memory(dir.path() / "state");
  // Warm the page cache and the state file.
  auto first = dovek_memory::search::search(store, "deploy script", MemoryScope::Project, 25);
  // This also checks the setup, which reports no errors itself: with thousands of matching notes
  // the search must fill its limit of 25.
  if (!first || first->size() != 25) {
    state.SkipWithError(first ? "too few results" : first.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto results = dovek_memory::search::search(store, "deploy script", MemoryScope::Project, 25);
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_MemorySearch20kRawNotes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemorySearchCuratedEntries(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  dovek_testing::TempDir dir;
  auto paths = dovek_config::paths::Paths::from_root(dir.path() / "state");
  dovek_memory::store::MemoryStore store(
      *paths, dovek_memory::identity::ProjectMemoryIdentity::from_canonical_root("/srv/bench"),
      /*explicit_writes=*/true);
  std::string text = "# Memory\n\n## Pinned\n\n";
  // Every entry holds the term. At 16,000 entries the whole text is 244,922 bytes, still below the
  // 262,144 of a full MEMORY.md.
  for (int i = 0; i < entries; ++i) text += "- deploy " + std::to_string(i) + "\n\n";
  text += "## Learned\n";
  // The folders come first, and if they cannot be made the write is not tried.
  if (!store.ensure_scope_dirs(MemoryScope::Project) || !store.write_curated(MemoryScope::Project, text)) {
    state.SkipWithError("the memory could not be written");
    return;
  }
  for (auto _ : state) {
    auto results = dovek_memory::search::search(store, "deploy", MemoryScope::Project, 25);
    // Even the smallest run has 100 matching entries, so anything but exactly 25 results means the
    // search failed or missed some.
    if (!results || results->size() != 25)
      state.SkipWithError(results ? "too few results" : results.error().message().c_str());
    benchmark::DoNotOptimize(results);
  }
  // Time divided by the number of entries, so equal figures across the sizes mean a linear cost.
  state.counters["per_entry"] = time_per(static_cast<double>(entries));
}
BENCHMARK(BM_MemorySearchCuratedEntries)
    ->Arg(sized(1000, 100))
    ->Arg(sized(4000, 400))
    ->Arg(sized(16000, 1600))
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
