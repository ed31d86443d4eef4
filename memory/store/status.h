#pragma once

// What diagnostics show of the memory: per scope the learning counters, the last consolidation,
// the last failures and how many candidates wait for consolidation; and the persisted failure
// category of the background work, which is all that the user-facing status ever learns of a
// failure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "memory/error.h"
#include "memory/scope.h"
#include "memory/state.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::status {

enum class MemoryOperation { Extraction, Consolidation };

// A raw folder is read this far and no further: the count of a larger one is a lower bound.
inline constexpr size_t kExaminedRawEntries = 16;

struct MemoryScopeStatus {
  std::optional<int64_t> last_consolidated_at;
  std::optional<state::MemoryFailure> last_extraction_error;
  std::optional<state::MemoryFailure> last_consolidation_error;
  state::LearningCounts learning;
  // Candidates of the examined raw notes still waiting for consolidation.
  uint64_t pending_candidates = 0;
  // More entries than were examined: pending_candidates is a lower bound.
  bool pending_truncated = false;
  bool operator==(const MemoryScopeStatus&) const = default;
};

// The most recent recorded failure; `category` borrows from the snapshot it came from.
struct ActiveFailure {
  MemoryScope scope = MemoryScope::Global;
  MemoryOperation operation = MemoryOperation::Extraction;
  std::string_view category;
  int64_t occurred_at = 0;
};

struct MemoryStatusSnapshot {
  MemoryScopeStatus global;
  // Both present exactly when the store has a project.
  std::optional<MemoryScopeStatus> project;
  std::optional<std::filesystem::path> project_dir;
  // False without a state file while raw notes exist: consolidations may have happened.
  bool last_consolidation_known = true;
  // False without a state file while the memories folder exists: failures may have been lost.
  bool last_error_known = true;

  // The failure with the largest time among the global extraction and consolidation failures
  // and then the project's; of equal times the later in that order.
  std::optional<ActiveFailure> active_failure() const;
};

// Takes no lock: the state file once and at most 16 raw folder entries per scope. A malformed
// state file, an unsafe memory folder or a malformed or oversized note among the examined
// entries fails the whole snapshot.
[[nodiscard]] std::expected<MemoryStatusSnapshot, MemoryError> status_snapshot(const MemoryStore& store);

struct ScopeStatusRead {
  MemoryScopeStatus status;
  bool saw_raw_note = false;
};
// One scope's status from `records` (the state's scope records, none without a state file).
[[nodiscard]] std::expected<ScopeStatusRead, MemoryError> scope_status(
    const MemoryStore& store, MemoryScope scope, const std::map<std::string, state::MemoryScopeState>* records);

// Persists the failure `category` of `operation` in the scope's state record, or clears it when
// there is none. Categories other than "api", "memory", "lock_busy" and "helper_response" are
// stored as "unknown"; an extraction failure also counts a failed attempt. Under the "state"
// lock, taken without waiting; a change that changes nothing writes nothing.
[[nodiscard]] std::expected<void, MemoryError> record_operation_error(const MemoryStore& store, MemoryScope scope,
                                                                      MemoryOperation operation,
                                                                      std::optional<std::string_view> category,
                                                                      int64_t occurred_at);

}  // namespace dovek_memory::store::status
