#pragma once

// Consolidation in the store: preparing takes the scope's consolidation lock and gathers what the
// model needs into a lease, so that no store lock is held while the model thinks; committing
// checks that nothing the model saw has changed, replaces the sourced Learned topics, stamps the
// raw notes whose candidates are all consumed and records the consumption, undoing its file
// writes when a later one fails. Pruning strips consumed candidates from notes consolidated 30
// days ago.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memory/consolidation.h"
#include "memory/error.h"
#include "memory/lock.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::consolidation {

using dovek_memory::consolidation::ConsolidationInput;
using dovek_memory::consolidation::ConsolidationResult;

// A scope is consolidated at most once in this many seconds.
inline constexpr int64_t kConsolidationInterval = 86400;
// Fewer contributing raw notes than this are not worth a model call.
inline constexpr size_t kMinContributingNotes = 5;
// The candidates of one run cost at most this much (id, category and text bytes plus 64 each).
inline constexpr uint64_t kCandidateBudget = 65536;
inline constexpr uint64_t kCandidateOverhead = 64;
// Consumed candidates stay in their notes this long after the note was consolidated.
inline constexpr int64_t kRawRetentionSeconds = 2592000;

// What preparing gathered; holding it holds the scope's consolidation lock.
struct ConsolidationLease {
  lock::MemoryLock lock;
  // MEMORY.md as it was when the lease was taken (the template when there was none).
  std::string curated_snapshot;
  ConsolidationInput input;
  std::set<std::string> supplied_ids;
  // The supplied ids and every id the existing topics cite.
  std::set<std::string> allowed_ids;
  MemoryScope scope = MemoryScope::Global;
};

// The lease, or none when the scope has nothing to consolidate now: no folder, consolidated less
// than a day before `now`, or fewer than five raw notes with candidates to offer.
[[nodiscard]] std::expected<std::optional<ConsolidationLease>, MemoryError> prepare_consolidation(
    const MemoryStore& store, MemoryScope scope, int64_t now);

// Replaces the topics the model was shown by the answer's, stamps the fully consumed raw notes
// with `now` and records the consumption. Fails with ConcurrentEdit, writing nothing, when
// MEMORY.md changed, a supplied candidate went or a forget is pending. The lease is released
// when the call returns.
[[nodiscard]] std::expected<void, MemoryError> commit_consolidation(const MemoryStore& store, ConsolidationLease lease,
                                                                    ConsolidationResult result, int64_t now);

// Strips the consumed candidates of notes consolidated at least 30 days before `now` (task
// candidates stay) and narrows the consumed ids to those a raw note still carries; the number of
// notes pruned.
[[nodiscard]] std::expected<uint64_t, MemoryError> prune_consumed_raw(const MemoryStore& store, MemoryScope scope,
                                                                      int64_t now);

// The atomic private replacement of the consolidation's writers: a failed folder sync after the
// file was replaced is only a warning.
[[nodiscard]] std::expected<void, MemoryError> memory_atomic_write(const std::filesystem::path& path,
                                                                   std::string_view bytes);

}  // namespace dovek_memory::store::consolidation
