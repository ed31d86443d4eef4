#pragma once

// The store's one state file, memories/state.json: how far each transcript has been turned into
// raw notes, and per scope the learning counters, recent raw files, task titles, corrections,
// consumed candidates and last failures. Most of it can be rebuilt from the raw notes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/error.h"
#include "memory/raw.h"

namespace dovek_memory::state {

// Both the largest file read and the largest serialisation written.
inline constexpr uint64_t kStateFileLimit = 1048576;
inline constexpr uint32_t kStateVersion = 2;
inline constexpr size_t kMaxRecentRawFiles = 16;
inline constexpr size_t kMaxTaskTitles = 256;

struct LearningCounts {
  uint64_t ineligible_ranges = 0;
  uint64_t abstentions = 0;
  uint64_t rejected_candidates = 0;
  uint64_t published_accounts = 0;
  uint64_t failed_attempts = 0;
  bool operator==(const LearningCounts&) const = default;
};

struct MemoryFailure {
  std::string category;
  int64_t occurred_at = 0;
  bool operator==(const MemoryFailure&) const = default;
};

struct MemorySessionState {
  uint64_t processed_byte = 0;
  std::optional<uint64_t> last_byte_start;
  std::optional<std::string> last_content_hash;
  bool operator==(const MemorySessionState&) const = default;
};

struct MemoryScopeState {
  LearningCounts learning;
  // Keyed by raw note file name.
  std::map<std::string, std::string> task_titles;
  std::map<std::string, std::vector<std::string>> corrections;
  std::optional<int64_t> last_consolidated_at;
  std::set<std::string> consumed_raw_ids;
  std::optional<MemoryFailure> last_extraction_error;
  std::optional<MemoryFailure> last_consolidation_error;
  bool operator==(const MemoryScopeState&) const = default;
};

// Keys are session ids and scope keys ("global", "project:" + key); maps order them by bytes,
// which fixes the file's member order and which entries are evicted first.
struct MemoryState {
  uint32_t version = kStateVersion;
  std::map<std::string, MemorySessionState> sessions;
  std::map<std::string, MemoryScopeState> scopes;
  std::map<std::string, std::vector<std::string>> recent_raw_files;
  bool operator==(const MemoryState&) const = default;

  // The file's bytes: a JSON failure carries the reader's position; a version other than 2 is
  // UnsupportedStateVersion.
  [[nodiscard]] static std::expected<MemoryState, MemoryError> parse_bytes(std::string_view bytes);
  // The pretty-printed file text with its final newline.
  [[nodiscard]] std::expected<std::string, MemoryError> to_json() const;

  // Moves the session's cursor to `byte_end` unless it already stands further.
  void advance_session(std::string_view session_id, uint64_t byte_start, uint64_t byte_end, std::string content_hash);
  // Keeps the derived members in step with a raw note of the scope `scope_key` stored as
  // `file_name`: its recent list, its corrections and its task title.
  void index_note(std::string_view scope_key, std::string_view file_name, const raw::RawMemoryNote& note);
  // Whether the session's cursor has passed the end of the note's range.
  bool has_processed(const raw::RawMemoryNote& note) const;

  // The state the raw notes alone say, each note with the scope key of the folder it was read
  // from: cursors and indexes from complete batches only, counters at zero, no failures.
  static MemoryState from_raw_notes(const std::vector<std::pair<std::string, raw::RawMemoryNote>>& notes);
};

// The note's candidates other than task accounts that consolidation has not consumed yet.
size_t pending_candidate_count(const std::vector<raw::MemoryCandidate>& candidates,
                               const std::set<std::string>& consumed_raw_ids);

}  // namespace dovek_memory::state
