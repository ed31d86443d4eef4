#pragma once

// The recent observations recall shows: candidates of the newest raw notes that consolidation has
// not absorbed yet, read from the files the state lists as each scope's recent ones.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::state {
struct MemoryState;
}
namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::store::recall {

inline constexpr size_t kRecentFilesExamined = 16;
inline constexpr size_t kRecentPerScope = 5;

struct RecentMemoryCandidate {
  std::string category;  // "task" marks a task account
  std::string path;      // memory-relative path of the raw note
  std::string id;
  std::string text;
  int64_t generated_at = 0;  // the note's, in Unix seconds: the ordering key

  bool operator==(const RecentMemoryCandidate&) const = default;
};

struct RecentCandidates {
  std::expected<std::vector<RecentMemoryCandidate>, MemoryError> global;
  // A store without a project gives an empty list here, not an error.
  std::expected<std::vector<RecentMemoryCandidate>, MemoryError> project;
};

// Both scopes' recent candidates, after refreshing under the "state" lock the recent lists that
// name missing or malformed files. Fails as a whole when the state cannot be had or written.
[[nodiscard]] std::expected<RecentCandidates, MemoryError> recent_candidates(const MemoryStore& store);

// Up to five candidates of the scope's newest durable notes, newest first, leaving out what the
// scope's corrections superseded and what consolidation consumed.
[[nodiscard]] std::expected<std::vector<RecentMemoryCandidate>, MemoryError> scope_recent_candidates(
    const MemoryStore& store, const state::MemoryState& state, MemoryScope scope);

// The scope's MEMORY.md as it is on disk, unparsed; none when it is missing or unreadable, or when
// a deletion is pending in the scope that this store may not finish.
std::optional<std::string> curated_context_text(const MemoryStore& store, MemoryScope scope);

}  // namespace dovek_memory::store::recall
