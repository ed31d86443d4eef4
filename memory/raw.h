#pragma once

// Raw memory notes: what one extraction found in one stretch of one transcript for one scope.
// A note file is a line of compact JSON between two "---" lines (the note itself) followed by a
// Markdown rendering of its candidates, which reading ignores and which the front matter fixes
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::raw {

// Where a note's candidates came from.
struct MemorySource {
  std::string session_id;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;
  int64_t generated_at = 0;  // Unix seconds of the last transcript record read, 0 when none
  std::string content_hash;  // SHA-256 as 64 hexadecimal digits

  friend bool operator==(const MemorySource&, const MemorySource&) = default;
};

struct MemoryCandidate {
  std::string id;  // candidate_id of the rest
  MemoryScope scope = MemoryScope::Global;
  std::string category;  // "task" marks the task accounts that consolidation keeps
  std::string text;

  friend bool operator==(const MemoryCandidate&, const MemoryCandidate&) = default;
};

inline constexpr std::string_view kTaskCategory = "task";
inline constexpr uint32_t kCurrentVersion = 2;
inline constexpr size_t kMaxSupersedes = 5;

struct RenderedNote {
  std::string text;
  // Per candidate, the 1-based number of the line its text begins on.
  std::vector<size_t> lines;
};

struct RawMemoryNote {
  uint32_t version = kCurrentVersion;
  MemorySource source;
  MemoryScope scope = MemoryScope::Global;
  std::vector<MemoryScope> batch_scopes;  // sorted, unique, holding `scope`
  std::optional<int64_t> consolidated_at;
  std::vector<std::string> supersedes;         // earlier task account ids this note replaces
  std::vector<std::string> pruned_source_ids;  // in the order they were pruned
  std::vector<MemoryCandidate> candidates;

  friend bool operator==(const RawMemoryNote&, const RawMemoryNote&) = default;

  // A new note of the current version whose batch is its own scope alone; validated.
  [[nodiscard]] static std::expected<RawMemoryNote, MemoryError> create(MemorySource source, MemoryScope scope,
                                                                        std::vector<MemoryCandidate> candidates);
  // The note of a file's text, validated; the body is not read.
  [[nodiscard]] static std::expected<RawMemoryNote, MemoryError> parse(std::string_view text);
  // The same, refusing a note of another scope than the folder it was found in.
  [[nodiscard]] static std::expected<RawMemoryNote, MemoryError> parse_in_scope(std::string_view text,
                                                                                MemoryScope expected);

  // The first rule the note breaks.
  [[nodiscard]] std::expected<void, MemoryError> validate() const;
  // Validates, then gives the file text with each candidate's line.
  [[nodiscard]] std::expected<RenderedNote, MemoryError> render() const;
  [[nodiscard]] std::expected<std::string, MemoryError> to_markdown() const;

  // Removes the task candidates whose ids are in `ids`; whether any went. Not validated.
  bool drop_superseded_tasks(const std::set<std::string>& ids);
  // A copy holding only the task candidates, the others' ids appended to pruned_source_ids.
  [[nodiscard]] std::expected<RawMemoryNote, MemoryError> prune_to_tasks() const;
  // A copy without the candidates a forget request names (by id, or by the entry text as a whole
  // trimmed text or as one of its lines), and how many went.
  [[nodiscard]] std::expected<std::pair<RawMemoryNote, size_t>, MemoryError> retain_candidates(
      std::optional<std::string_view> entry, const std::set<std::string>& ids) const;
  [[nodiscard]] std::expected<RawMemoryNote, MemoryError> with_batch_scopes(std::vector<MemoryScope> scopes) const;
};

// 32 lower-case hexadecimal digits: the first half of the SHA-256 of the source's session id and
// range, the scope, the category and the text, each variable piece preceded by its length, so
// that the same candidate read again from the same range keeps its id.
std::string candidate_id(const MemorySource& source, MemoryScope scope, std::string_view category,
                         std::string_view text);

// Every id exactly 32 ASCII hexadecimal digits, either case.
bool account_ids_valid(const std::vector<std::string>& ids);

// Adds to `out` the id of every candidate of `before` that `after` no longer holds.
void removed_candidate_ids(const std::vector<MemoryCandidate>& before, const std::vector<MemoryCandidate>& after,
                           std::set<std::string>& out);

}  // namespace dovek_memory::raw
