#pragma once

// Forgetting an entry of one scope: the plan is written to the scope's pending-forget.json
// before anything changes and removed last, so an interrupted deletion is completed later.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::forget {

// The plan of one deletion in one scope.
struct ForgetIntent {
  std::string text;
  // Candidate ids whose traces are removed.
  std::set<std::string> sources;
  // Raw note file names the deletion rewrites.
  std::set<std::string> files;
  // Whether the curated block matching `text` itself is removed.
  bool remove_literal = false;
  bool operator==(const ForgetIntent&) const = default;
};

// The compact one-line form of pending-forget.json.
std::string write_pending_forget(const ForgetIntent& intent);
[[nodiscard]] std::expected<ForgetIntent, MemoryError> read_pending_forget(std::string_view bytes);

// What one deletion changed.
struct ForgetCounts {
  uint64_t curated_blocks = 0;  // 1 whenever MEMORY.md changed
  uint64_t raw_candidates = 0;
  bool operator==(const ForgetCounts&) const = default;
};

// Forgets the entry `text` of the scope, and what it was learned from, under the scope's lock and
// then the "state" lock. A pending deletion of the scope is completed first. `resume` is set for
// a grant whose earlier deletion was interrupted: with no pending deletion left, another caller
// completed it and nothing more is done.
[[nodiscard]] std::expected<ForgetCounts, MemoryError> forget_in_scope(const store::MemoryStore& store,
                                                                       MemoryScope scope, std::string_view text,
                                                                       bool resume);
// One deletion, new or resumed from its recorded plan, with both locks held. Failures after the
// plan was written are ForgetInterrupted and leave pending-forget.json in place.
[[nodiscard]] std::expected<ForgetCounts, MemoryError> run_forget(const store::MemoryStore& store, MemoryScope scope,
                                                                  ForgetIntent intent, bool resume);

// Whether anything (a file, a folder, a link) stands at the scope's pending-forget.json.
[[nodiscard]] std::expected<bool, MemoryError> has_pending_forget(const store::MemoryStore& store, MemoryScope scope);
// The scope's recorded plan, none without one.
[[nodiscard]] std::expected<std::optional<ForgetIntent>, MemoryError> load_pending_forget(
    const store::MemoryStore& store, MemoryScope scope);
// A missing file counts as removed.
[[nodiscard]] std::expected<void, MemoryError> remove_pending_forget_file(const store::MemoryStore& store,
                                                                          MemoryScope scope);
// Completes a pending deletion of the scope under its lock; nothing when none is pending.
[[nodiscard]] std::expected<void, MemoryError> finish_pending_forget(const store::MemoryStore& store,
                                                                     MemoryScope scope);
// The same for a caller that holds the scope's lock already.
[[nodiscard]] std::expected<void, MemoryError> finish_pending_forget_locked(const store::MemoryStore& store,
                                                                            MemoryScope scope);
// What a read of the scope does first: a store with explicit writes completes a pending deletion,
// any other refuses the scope with PendingForget while one is pending.
[[nodiscard]] std::expected<void, MemoryError> settle_pending_forget(const store::MemoryStore& store,
                                                                     MemoryScope scope);

}  // namespace dovek_memory::forget
