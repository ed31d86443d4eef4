#pragma once

// What the command line shows of the long-term memory store: the view of one scope for the
// memory overview, the lines of the chat status and the diagnostics, and the refusals while
// memory is off. The host services read it too, so it sits below the rooms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora-program/error.h"

namespace dovek_chat::app::memory_view {

enum class MemoryOperation : uint8_t { Extraction, Consolidation };
enum class MemoryScope : uint8_t { Global, Project };

// A memory job that failed and is still the store's latest word on it.
struct ActiveFailure {
  MemoryOperation operation;
  MemoryScope scope;
  std::string category;
  int64_t at;  // Unix seconds
  friend bool operator==(const ActiveFailure&, const ActiveFailure&) = default;
};

// What the chat status reads of the memory store's status snapshot, both scopes together.
struct StoreStatus {
  bool has_project = false;
  uint64_t pending_candidates = 0;
  // A scope's raw folder was larger than the store examines.
  bool pending_lower_bound = false;
  // False when the store cannot tell whether a consolidation ran.
  bool consolidation_known = true;
  std::optional<int64_t> last_consolidated_at;  // the later of the scopes', Unix seconds
  // False when the store cannot tell whether a failure was recorded.
  bool failure_known = true;
  std::optional<ActiveFailure> active_failure;
  friend bool operator==(const StoreStatus&, const StoreStatus&) = default;
};

// RFC 3339 in UTC with "Z" for the years 0000 to 9999, else "invalid timestamp".
std::string format_timestamp(int64_t unix_seconds);

// "active <operation>/<scope> <category> at <time>".
std::string active_job_line(const ActiveFailure& failure);

inline constexpr std::string_view kPendingDeletionNotice =
    "Pending deletion could not finish. Retry or reset this scope.";

// The reads of the memory store that the scope view makes; the store's failures arrive as their
// texts.
class ScopeReader {
 public:
  struct ScopePaths {
    std::filesystem::path folder;
    std::filesystem::path curated;  // MEMORY.md
  };
  virtual ~ScopeReader() = default;
  [[nodiscard]] virtual std::expected<ScopePaths, velmora_program::CliError> scope_paths(MemoryScope scope) const = 0;
  // Relative to the scope's folder, in the store's order.
  [[nodiscard]] virtual std::expected<std::vector<std::filesystem::path>, velmora_program::CliError> raw_memory_paths(
      MemoryScope scope) const = 0;
  [[nodiscard]] virtual std::expected<bool, velmora_program::CliError> has_pending_forget(MemoryScope scope) const = 0;
  // The store's refusal of a read while a deletion of the scope is pending.
  virtual velmora_program::CliError pending_forget_error(MemoryScope scope) const = 0;
  // Whether this store may finish an interrupted deletion before it reads.
  virtual bool finishes_deletions() const = 0;
  // Completes a pending deletion of the scope named "global" or "project-<key>".
  [[nodiscard]] virtual std::expected<void, velmora_program::CliError> finish_pending_forget(
      std::string_view label) const = 0;
  virtual std::string project_key() const = 0;
  // The curated file's contents within the store's read limit; empty when there is none.
  [[nodiscard]] virtual std::expected<std::string, velmora_program::CliError> read_curated(MemoryScope scope) const = 0;
};

struct ScopeView {
  std::string curated_file;
  // The curated file's contents, or the pending-deletion notice.
  std::string text;
  std::vector<std::string> raw_notes;
  friend bool operator==(const ScopeView&, const ScopeView&) = default;
};

// Why memory cannot be used: --no-memory, or a chat that has no memory store.
inline constexpr std::string_view kDisabled = "memory is disabled by --no-memory";
inline constexpr std::string_view kNotEnabled = "memory is disabled for this process";

[[nodiscard]] std::expected<ScopeView, velmora_program::CliError> scope_view(const ScopeReader& store,
                                                                             MemoryScope scope);

}  // namespace dovek_chat::app::memory_view
