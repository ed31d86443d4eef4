#pragma once

// When a saved session was last used: the time of the last turn a user started in it. Deriving
// it means reading the whole transcript, so what a scan found is cached per file in
// `sessions/.recency-index.json`, keyed by file name and valid while the file keeps its size and
// modification time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "formats/codec_fwd.h"
#include "session-store/overlay.h"
#include "session-store/read.h"

namespace dovek_app_server::session_list::recency {

inline constexpr const char* kIndexFile = ".recency-index.json";
inline constexpr uint64_t kMaxIndexBytes = 16 * 1024 * 1024;

struct Modified {
  uint64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;
  friend bool operator==(const Modified&, const Modified&) = default;
};

struct Entry {
  uint64_t len = 0;  // transcript bytes when derived
  Modified modified;
  int64_t at = 0;  // Unix milliseconds
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Index {
  std::map<std::string, Entry> entries;  // by transcript file name
  bool changed = false;
};

// The index of `sessions_dir`; an empty one when the file is missing, unreadable or malformed.
Index read_index(const std::filesystem::path& sessions_dir);
// The file's bytes: compact JSON.
std::string encode_index(const Index& index);
// Writes the index when it changed; a failure is only logged (the file is a cache).
void save_index(const std::filesystem::path& sessions_dir, const Index& index);

// The session's recency: the overlay's when it keeps one, else the index's entry for an
// unchanged file, else a scan of the transcript (whose result goes into the index).
[[nodiscard]] std::expected<int64_t, dovek_session_store::read::ReadError> derive(
    Index& index, const std::filesystem::path& transcript, int64_t created_at,
    const dovek_session_store::overlay::SessionOverlay& overlay);

}  // namespace dovek_app_server::session_list::recency

DOVEK_DECLARE_CODEC(dovek_app_server::session_list::recency::Modified);
DOVEK_DECLARE_CODEC(dovek_app_server::session_list::recency::Entry);
