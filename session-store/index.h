#pragma once

// The saved sessions of a state root: the transcript files of its `sessions` directory, found by
// name, resolved from a short id prefix, and summarised by scanning them. There is no index file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.h"
#include "formats/time.h"
#include "fs/io_error.h"
#include "session-store/format/storage_error.h"

namespace dovek_session_store::index {

using format::StorageError;

inline constexpr size_t kMinPrefixBytes = 6;

struct SessionSummary {
  std::string id;
  std::filesystem::path path;
  std::string model;  // "<backend>/<model>" for a session an external agent runs
  std::filesystem::path cwd;
  std::optional<std::string> title;
  std::optional<std::string> owner_account_id;  // the header's; the overlay's binding is not consulted
  dovek_formats::Timestamp started_at;
  uint64_t message_count = 0;  // non-blank lines after the header
};

// The `.jsonl` entries of `dir` in ascending byte order of their names; a missing directory has
// none. Nothing but the extension is checked.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, dovek_fs::io::IoError> read_session_dir(
    const std::filesystem::path& dir);

// The part of the file name's stem after its first '-' (the whole UUID of a top-level transcript).
std::optional<std::string_view> session_id_from_path(const std::filesystem::path& path);

// The one transcript whose id starts with `prefix` (trimmed, ASCII lowercased).
[[nodiscard]] std::expected<std::filesystem::path, StorageError> resolve_prefix(const dovek_config::paths::Paths& paths,
                                                                                std::string_view prefix);

// Every readable session, oldest first; with `cwd`, only those recorded in that directory.
// Transcripts that cannot be summarised are skipped with a warning.
[[nodiscard]] std::expected<std::vector<SessionSummary>, StorageError> list(
    const dovek_config::paths::Paths& paths, const std::optional<std::filesystem::path>& cwd);

// The summary `list` gives of the one session whose id starts with `id`; none when the store
// cannot resolve or read it.
std::optional<SessionSummary> find_summary(const dovek_config::paths::Paths& paths, std::string_view id);

// Deletion and retention.

inline constexpr size_t kRetainedSessions = 500;
inline constexpr int64_t kMaxSessionAgeDays = 90;

// Removes the session with everything it owns: transcript, spool files, sidecars, overlay,
// child-agent transcripts and root-agent state. False, with nothing touched, while its root agent
// is live. Only the root lock and the transcript's removal can fail it; the rest is logged.
[[nodiscard]] std::expected<bool, StorageError> delete_session(const dovek_config::paths::Paths& paths,
                                                               std::string_view id,
                                                               const std::filesystem::path& transcript);

// Removes `subagents_dir`/`root_session_id` and everything in it; failures are logged.
void cleanup_subagents_for(const std::filesystem::path& subagents_dir, std::string_view root_session_id);

// Removes child transcripts and root-agent state of sessions that no longer exist and, once more
// than 500 sessions exist, those older than 90 days apart from the newest 500. Only listing
// `sessions` can fail it.
[[nodiscard]] std::expected<void, StorageError> apply_retention(const dovek_config::paths::Paths& paths);

// The transcripts one retention pass judges, listed when the pass is planned: a pass that runs
// beside a fresh run never reads the run's own transcript while its header is being written.
struct RetentionListing {
  std::vector<std::string> names;
};
[[nodiscard]] std::expected<RetentionListing, StorageError> list_for_retention(const dovek_config::paths::Paths& paths);
[[nodiscard]] std::expected<void, StorageError> apply_retention(const dovek_config::paths::Paths& paths,
                                                                const RetentionListing& listing);

}  // namespace dovek_session_store::index
