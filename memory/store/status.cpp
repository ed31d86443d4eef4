/*
 * Builds the diagnostic picture of the memory store and keeps the failure records that it shows.
 * The reading side loads the state once, then combines each scope's record with a bounded scan of
 * that scope's raw folder; the two scopes' results meet in one snapshot, from which the most
 * recent failure can be picked. Since reading holds no lock, state and notes may stem from
 * slightly different moments. The writing side loads, changes and writes the state while it holds
 * the state lock. Both sides return the first error instead of a partial result.
 */
#include "memory/store/status.h"

#include <array>
#include <limits>

#include "fs/entry.h"
#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/raw_files.h"
#include "memory/store.h"

namespace dovek_memory::store::status {

namespace {

// Adds the pending candidates of the examined entries of the scope's raw folder.
[[nodiscard]] std::expected<void, MemoryError> scan_raw_folder(const MemoryStore& store, MemoryScope scope,
                                                               const state::MemoryScopeState* record,
                                                               ScopeStatusRead& out) {
  auto exists = store.scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto paths = store.scope_paths(scope);
  if (!paths) return std::unexpected(paths.error());
  auto listing = files::open_dir_if_present(paths->raw_dir);
  if (!listing) return std::unexpected(listing.error());
  if (!*listing) return {};
  // A named set, not a temporary, so that the reference below binds to the record's own ids
  // without copying them.
  static const std::set<std::string> kNoneConsumed;
  const auto& consumed = record ? record->consumed_raw_ids : kNoneConsumed;
  for (size_t examined = 0;; ++examined) {
    auto entry = (*listing)->next();
    if (!entry) return std::unexpected(MemoryError(entry.error()));
    if (!*entry) return {};
    // Tested after the fetch, so a folder of exactly 16 entries ends at the line above and is not
    // truncated; a 17th entry is fetched but not read, and only sets the flag.
    if (examined == kExaminedRawEntries) {
      out.status.pending_truncated = true;
      return {};
    }
    // Every entry counts towards the limit, whatever its name.
    if (!dovek_memory::raw_files::has_md_extension((*entry)->name)) continue;
    auto text = files::read_private_text(paths->raw_dir / (*entry)->name, files::kRawNoteLimit);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;  // gone since the listing
    auto note = raw::RawMemoryNote::parse_in_scope(**text, scope);
    if (!note) return std::unexpected(note.error());
    // Set before the filter below: a note that is already consolidated adds no candidates but
    // still proves that something was written.
    out.saw_raw_note = true;
    if (!note->consolidated_at && note->version == raw::kCurrentVersion) {
      out.status.pending_candidates += state::pending_candidate_count(note->candidates, consumed);
    }
  }
}

}  // namespace

std::expected<ScopeStatusRead, MemoryError> scope_status(
    const MemoryStore& store, MemoryScope scope, const std::map<std::string, state::MemoryScopeState>* records) {
  // Resolved even when there are no records, so a scope without a key fails before its folder is
  // looked at.
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(key.error());
  ScopeStatusRead out;
  const state::MemoryScopeState* record = nullptr;
  // Without records, or without one for this key, the fields keep their defaults and the folder is
  // still scanned with nothing consumed.
  if (records) {
    if (auto it = records->find(*key); it != records->end()) record = &it->second;
  }
  if (record) {
    out.status.last_consolidated_at = record->last_consolidated_at;
    out.status.last_extraction_error = record->last_extraction_error;
    out.status.last_consolidation_error = record->last_consolidation_error;
    out.status.learning = record->learning;
  }
  if (auto ok = scan_raw_folder(store, scope, record, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<MemoryStatusSnapshot, MemoryError> status_snapshot(const MemoryStore& store) {
  auto state = state::read_state(store);
  if (!state) return std::unexpected(state.error());
  // Points into `state`, which therefore has to outlive both scope reads. Null stands for a
  // missing state file, unlike an empty map.
  const auto* records = *state ? &(*state)->scopes : nullptr;

  MemoryStatusSnapshot snapshot;
  auto global = scope_status(store, MemoryScope::Global, records);
  if (!global) return std::unexpected(global.error());
  snapshot.global = global->status;
  bool saw_raw_note = global->saw_raw_note;
  if (store.project()) {
    auto project = scope_status(store, MemoryScope::Project, records);
    if (!project) return std::unexpected(project.error());
    auto paths = store.scope_paths(MemoryScope::Project);
    if (!paths) return std::unexpected(paths.error());
    snapshot.project = project->status;
    snapshot.project_dir = paths->dir;
    saw_raw_note = saw_raw_note || project->saw_raw_note;
  }
  // With a state file both flags stay true. Without one, an empty memories folder leaves the
  // consolidation known but the error unknown.
  if (!*state) {
    // The state file is derived and may have been lost: what it held can only be told when
    // nothing was ever written.
    snapshot.last_consolidation_known = !saw_raw_note;
    snapshot.last_error_known = !dovek_fs::file::status(store.memories_dir()).has_value();
  }
  return snapshot;
}

std::optional<ActiveFailure> MemoryStatusSnapshot::active_failure() const {
  struct Candidate {
    const std::optional<state::MemoryFailure>* failure;
    MemoryScope scope;
    MemoryOperation operation;
  };
  // The last two slots hold null pointers until a project fills them; `count` keeps the loop away
  // from them.
  std::array<Candidate, 4> candidates{{
      {&global.last_extraction_error, MemoryScope::Global, MemoryOperation::Extraction},
      {&global.last_consolidation_error, MemoryScope::Global, MemoryOperation::Consolidation},
  }};
  size_t count = 2;
  if (project) {
    candidates[count++] = {&project->last_extraction_error, MemoryScope::Project, MemoryOperation::Extraction};
    candidates[count++] = {&project->last_consolidation_error, MemoryScope::Project, MemoryOperation::Consolidation};
  }
  std::optional<ActiveFailure> latest;
  for (size_t i = 0; i < count; ++i) {
    const auto& failure = *candidates[i].failure;
    if (!failure) continue;
    // Strictly less, so an equal time replaces the earlier pick: global extraction and project
    // consolidation both at 5 give the project's.
    if (latest && failure->occurred_at < latest->occurred_at) continue;
    latest = ActiveFailure{.scope = candidates[i].scope,
                           .operation = candidates[i].operation,
                           .category = failure->category,
                           .occurred_at = failure->occurred_at};
  }
  return latest;
}

std::expected<void, MemoryError> record_operation_error(const MemoryStore& store, MemoryScope scope,
                                                        MemoryOperation operation,
                                                        std::optional<std::string_view> category, int64_t occurred_at) {
  std::optional<std::string> word;
  if (category) {
    constexpr std::string_view kKnown[] = {"api", "memory", "lock_busy", "helper_response"};
    // Matching is exact, so "API" stays "unknown". Text outside the list never reaches the state
    // file.
    word = "unknown";
    for (auto known : kKnown)
      if (*category == known) word = std::string(known);
  }
  // Taken before the state is read and held until return, so no other holder of this lock can
  // write between the load and the write.
  auto held = lock::MemoryLock::acquire(store, lock::kStateLock, 0);
  if (!held) return std::unexpected(held.error());
  auto state = state::load_or_rebuild_state(store);
  if (!state) return std::unexpected(state.error());
  auto key = store.scope_key(scope);
  if (!key) return std::unexpected(key.error());

  if (!word) {
    // Clearing looks without making a record: a scope that has none has nothing to clear.
    auto it = state->scopes.find(*key);
    if (it == state->scopes.end()) return {};
    auto& field = operation == MemoryOperation::Extraction ? it->second.last_extraction_error
                                                           : it->second.last_consolidation_error;
    if (!field) return {};
    field.reset();
    return state::write_state(store, *state);
  }
  // Makes an empty record if the scope has none. Such a record holds no failure, so it cannot take
  // the early return for an unchanged one.
  auto& record = state->scopes[*key];
  state::MemoryFailure failure{.category = std::move(*word), .occurred_at = occurred_at};
  if (operation == MemoryOperation::Extraction) {
    auto& attempts = record.learning.failed_attempts;
    // Stops at the maximum instead of wrapping to zero.
    if (attempts < std::numeric_limits<uint64_t>::max()) ++attempts;
    // The counter changed, so the state is written even when the failure is the same.
    record.last_extraction_error = std::move(failure);
  } else {
    // The time is part of the comparison: the same category at a later time is written.
    if (record.last_consolidation_error == failure) return {};
    record.last_consolidation_error = std::move(failure);
  }
  return state::write_state(store, *state);
}

}  // namespace dovek_memory::store::status
