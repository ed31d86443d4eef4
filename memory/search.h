#pragma once

// Lexical search over the curated files and the durable raw notes of the memory, and numbered
// reads of one memory file. What the agent is shown here is what it may later delete, so every
// result carries the exact entry a deletion may name.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory/error.h"
#include "memory/scope.h"

namespace dovek_memory::state {
struct MemoryScopeState;
}
namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::search {

inline constexpr std::string_view kStaleness = "Historical local memory; verify drift-prone facts.";
inline constexpr size_t kMaxResults = 25;
inline constexpr size_t kMaxFilesPerScope = 64;  // MEMORY.md included
inline constexpr size_t kMaxLineChars = 2000;
inline constexpr size_t kMaxDeletionUnitBytes = 8192;
inline constexpr size_t kMaxWindowLines = 500;
inline constexpr size_t kMaxWindowBytes = 65536;

// One matching line.
struct MemorySearchResult {
  MemoryScope scope = MemoryScope::Global;
  std::string path;  // memory-relative, "/" separators
  size_t start_line = 0;
  size_t end_line = 0;  // the same line
  std::string text;     // as written, cut to 2,000 characters and "..."
  // The whole entry the line belongs to, which a deletion may name; none outside an entry or
  // above 8,192 bytes.
  std::optional<std::string> deletion_unit;
  std::optional<std::string> source_session;  // raw notes only
  std::optional<int64_t> generated_at;        // raw notes only
  std::string staleness = std::string(kStaleness);
  size_t match_count = 0;  // ranking only
  bool curated = false;    // ranking only

  friend bool operator==(const MemorySearchResult&, const MemorySearchResult&) = default;
};

// One file to search or read.
struct SearchFile {
  std::string relative_path;
  std::filesystem::path absolute_path;
  uint64_t max_bytes = 0;
  MemoryScope scope = MemoryScope::Global;
  bool curated = false;
};

struct WindowLine {
  std::string display;  // "N: " and the line: the text a caller may pass back as the entry
  std::string text;     // the line itself
  friend bool operator==(const WindowLine&, const WindowLine&) = default;
};

// A numbered window of one memory file.
struct MemoryFileWindow {
  std::string path;
  std::string content;  // "N: line\n" per line
  std::vector<WindowLine> lines;
  std::string staleness = std::string(kStaleness);
  size_t start_line = 1;
  size_t end_line = 0;  // start_line - 1 when empty
  bool truncated = false;
  std::optional<bool> source_transcript_available;  // raw notes only
};

// At most `limit` (1 to 25) lines of the scope's files, or of both scopes' (the project's first),
// that hold the query's words, best first. A scope with a pending deletion fails the search,
// unless no scope was asked for: then it is left out.
[[nodiscard]] std::expected<std::vector<MemorySearchResult>, MemoryError> search(const store::MemoryStore& store,
                                                                                 std::string_view query,
                                                                                 std::optional<MemoryScope> scope,
                                                                                 size_t limit);

// The numbered window of a scope's MEMORY.md or raw note named by its memory-relative path (or
// its absolute path inside the memories folder). A raw note is shown without its superseded task
// accounts, and only once its transcript range is processed.
[[nodiscard]] std::expected<MemoryFileWindow, MemoryError> read_memory_file(const store::MemoryStore& store,
                                                                            std::string_view path, size_t start_line,
                                                                            size_t line_count);

// The query's distinct lower-cased words (runs of letters and digits), sorted.
[[nodiscard]] std::expected<std::vector<std::string>, MemoryError> query_terms(std::string_view query);

// The ranking: more matches first, then project before global, MEMORY.md before raw notes,
// newer notes first, then by path and line.
std::strong_ordering compare_results(const MemorySearchResult& a, const MemorySearchResult& b);

// A memory-relative path as shown: invalid UTF-8 replaced by U+FFFD, backslashes as "/".
std::string display_memory_path(const std::filesystem::path& relative);

// `full` without the leading components of `memories`; none when it does not lie under it.
std::optional<std::filesystem::path> memory_relative_of(const std::filesystem::path& memories,
                                                        const std::filesystem::path& full);

// A requested path as a memory-relative path: empty paths, absolute paths outside `memories`
// and components other than plain names are refused as not readable.
[[nodiscard]] std::expected<std::filesystem::path, MemoryError> memory_relative_path(
    const std::filesystem::path& memories, std::string_view requested);

// The file a memory-relative path names: a scope's MEMORY.md or one of its raw notes.
[[nodiscard]] std::expected<SearchFile, MemoryError> resolve_memory_file(const store::MemoryStore& store,
                                                                         const std::filesystem::path& relative);

// Every task account id a scope's corrections name as superseded; empty without a scope state.
std::set<std::string> superseded_ids(const state::MemoryScopeState* scope_state);

// The window of `text` from `start_line` (0 counts as 1) of at most `line_count` lines (1 to 500),
// kept within 65,536 bytes of content. The path and the transcript flag are left to the caller.
MemoryFileWindow window_of(std::string_view text, size_t start_line, size_t line_count);

}  // namespace dovek_memory::search
