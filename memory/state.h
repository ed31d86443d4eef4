#pragma once

// The store's one state file, memories/state.json: how far each transcript has been turned into
// raw notes, and per scope the learning counters, recent raw files, task titles, corrections,
// consumed candidates and last failures. Most of it can be rebuilt from the raw notes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/error.h"
#include "memory/raw.h"
#include "memory/scope.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::state {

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

// The store's state file. A change takes the "state" lock, loads with load_or_rebuild_state,
// changes the value and writes it before the lock goes; readers that only look need no lock.

// None when the state root, its memories folder or the file does not exist.
[[nodiscard]] std::expected<std::optional<MemoryState>, MemoryError> read_state(const store::MemoryStore& store);
// Replaces the file atomically; a failed folder sync after the replacement is an error too. A
// serialisation over the size limit leaves out the cursors of sessions that neither a transcript
// nor a raw note names; one still over it is refused whole (EntryTooLarge) and the old file stays.
[[nodiscard]] std::expected<void, MemoryError> write_state(const store::MemoryStore& store, const MemoryState& state);
// The same, for the consolidation's writers: a failed folder sync is only a warning.
[[nodiscard]] std::expected<void, MemoryError> write_state_lenient(const store::MemoryStore& store,
                                                                   const MemoryState& state);

// Rebuilding from raw notes, when the file is missing or unreadable.

// The state that the raw notes of every scope say; writes nothing.
[[nodiscard]] std::expected<MemoryState, MemoryError> rebuild_state(const store::MemoryStore& store);
// The file's state, or the rebuilt one when the file is absent, does not parse or is of another
// version; other errors (unsafe paths, an oversized file, I/O) pass. Writes nothing.
[[nodiscard]] std::expected<MemoryState, MemoryError> load_or_rebuild_state(const store::MemoryStore& store);
// As load_or_rebuild_state, and a rebuilt state is written at once under the "state" lock.
[[nodiscard]] std::expected<MemoryState, MemoryError> read_or_repair_state(const store::MemoryStore& store);
// The sessions named by the raw note files of every scope, read from the names alone.
[[nodiscard]] std::expected<std::set<std::string>, MemoryError> sessions_with_raw_notes(
    const store::MemoryStore& store);
// The notes of one raw folder, each with `scope_key`, appended to `out` in listing order.
[[nodiscard]] std::expected<void, MemoryError> collect_raw_notes(
    const std::filesystem::path& raw_dir, std::string_view scope_key,
    std::vector<std::pair<std::string, raw::RawMemoryNote>>& out);

// Recomputes the scope's recent list from its raw folder; `state` is not written.
[[nodiscard]] std::expected<void, MemoryError> refresh_recent_raw_files(const store::MemoryStore& store,
                                                                        MemoryScope scope, MemoryState& state);
// Whether the scope's recent list names a malformed or missing file. Reads no file.
bool recent_raw_files_stale(const store::MemoryStore& store, MemoryScope scope, const MemoryState& state);

}  // namespace dovek_memory::state
