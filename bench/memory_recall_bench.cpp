// The memory recall block that every turn renders afresh from disk: both scopes' MEMORY.md at
// their full 262,144 bytes, read and cut to the block's 10,000 characters, with (Arg 1) sixteen
// recent raw notes per scope listed in the state file, the most one rendering reads.

#include <benchmark/benchmark.h>

#include <string>

#include "config/paths.h"
#include "fs/atomic.h"
#include "memory/files.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/recall.h"
#include "memory/state.h"
#include "memory/store.h"
#include "testing/temp_home.h"

namespace dovek_bench {

namespace {

using dovek_memory::MemoryScope;
namespace raw = dovek_memory::raw;

// A full file: some pinned entries, then learned topics up to the size limit.
std::string full_memory_file(char tag) {
  std::string text = "# Memory\n\n## Pinned\n\n";
  for (int i = 0; i < 40; ++i) {
    text += "Pinned entry " + std::to_string(i) + " of scope " + tag + ": keep the build warning-free.\n\n";
  }
  text += "## Learned\n\n";
  // Every topic cites the same note id, and the leading newline leaves a blank line between a
  // topic's body and its sources.
  const std::string sources = "\nSources: 0123456789abcdef0123456789abcdef\n\n";
  for (int i = 0;; ++i) {
    // The accented and Chinese letters take two and three bytes each in UTF-8, so the text has
    // more bytes than characters and a cut counted in characters has multi-byte sequences to
    // respect.
    std::string topic = "### Topic " + std::to_string(i) +
                        "\nBuilds use CMake with Ninja; ccache serves repeated builds, caf\u00e9 \u4f60\u597d.\n" +
                        "Tests run with ctest -j4 after a full build.\n" + sources;
    // The loop's only way out: a topic that would pass the limit is dropped whole, so the text
    // never ends in half a topic.
    if (text.size() + topic.size() > dovek_memory::files::kCuratedLimit) break;
    text += topic;
  }
  // The loop stopped at or below the limit, so the subtraction cannot wrap; newlines fill the rest
  // and the file has exactly the limit's size.
  text.append(dovek_memory::files::kCuratedLimit - text.size(), '\n');
  return text;
}

// Builds the store on disk once, before any timing; a failed step aborts, so no figure comes from
// a half-written store.
class RecallFixture {
 public:
  explicit RecallFixture(bool with_notes)
      : store_(*dovek_config::paths::Paths::from_root(home_.state_root()),
               dovek_memory::identity::ProjectMemoryIdentity::from_canonical_root("/srv/app"),
               /*explicit_writes=*/false) {
    dovek_memory::state::MemoryState state;
    for (MemoryScope scope : {MemoryScope::Global, MemoryScope::Project}) {
      if (!store_.write_curated(scope, full_memory_file(scope == MemoryScope::Global ? 'g' : 'p'))) std::abort();
      if (!with_notes) continue;
      for (int i = 0; i < 16; ++i) add_note(state, scope, i);
    }
    // Written once, after both scopes, because add_note changes the state only in memory; without
    // notes an empty state is still written.
    auto json = state.to_json();
    if (!json || !dovek_fs::atomic::atomic_write(store_.state_file(), *json)) std::abort();
  }
  const dovek_memory::store::MemoryStore& store() const { return store_; }

 private:
  // Puts one note of three candidates in the scope's raw folder and lists it in `state`, which the
  // caller must write out afterwards.
  void add_note(dovek_memory::state::MemoryState& state, MemoryScope scope, int i) {
    // The source depends on i alone, so both scopes use the sessions s0 to s15; the scope decides
    // the folder and the list a note goes to.
    raw::MemorySource source{.session_id = "s" + std::to_string(i),
                             .byte_start = 0,
                             .byte_end = 4096,
                             .generated_at = 1'735'787'045 + i,
                             .content_hash = std::string(64, '0')};
    std::vector<raw::MemoryCandidate> candidates;
    for (int c = 0; c < 3; ++c) {
      std::string text = "Observation " + std::to_string(c) + " of session " + std::to_string(i) +
                         ": the release branch is cut on Thursdays.";
      candidates.push_back(raw::MemoryCandidate{
          .id = raw::candidate_id(source, scope, "fact", text), .scope = scope, .category = "fact", .text = text});
    }
    auto note = raw::RawMemoryNote::create(source, scope, std::move(candidates));
    if (!note) std::abort();
    auto text = note->to_markdown();
    auto name = dovek_memory::raw_files::raw_note_file_name(source);
    auto paths = store_.scope_paths(scope);
    if (!text || !name || !paths || !store_.ensure_scope_dirs(scope)) std::abort();
    if (!dovek_fs::atomic::atomic_write(paths->raw_dir / *name, *text)) std::abort();
    state.sessions[source.session_id].processed_byte = source.byte_end;
    // Names are appended in order of i, so each scope's list runs from the oldest generated_at to
    // the newest.
    state.recent_raw_files[*store_.scope_key(scope)].push_back(*name);
  }

  // Must stay declared before store_, whose initialiser takes the state root from it: members are
  // built in declaration order.
  dovek_testing::TempHome home_;
  dovek_memory::store::MemoryStore store_;
};

void BM_RenderMemoryContext(benchmark::State& state) {
  RecallFixture fixture(state.range(0) != 0);
  size_t chars = 0;
  for (auto _ : state) {
    auto block = dovek_memory::recall::render_memory_context(fixture.store());
    if (!block) std::abort();
    // Each rendering overwrites this, so the counter reports the last block's size.
    chars = block->size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["block_bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_RenderMemoryContext)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dovek_bench
