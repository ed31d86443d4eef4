#pragma once

// Transcripts opened for the server's history views: after their header, or as a snapshot of a
// fixed length.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "session-store/read.h"

namespace dovek_session_store::read::snapshot {

// The transcript at `path` after a header of `session_id` that `account_id` may see.
[[nodiscard]] std::expected<OpenTranscript, ReadError> open_session(const std::filesystem::path& path,
                                                                    std::string_view session_id,
                                                                    std::string_view account_id);

struct SessionSnapshot {
  uint64_t header_len = 0;    // where the first record line starts
  uint64_t len = 0;           // the file size at opening, or the caller's smaller limit
  OpenTranscript transcript;  // callers seek before reading
};

// Nothing while the header is not complete (an empty file, or one still being written).
[[nodiscard]] std::expected<std::optional<SessionSnapshot>, ReadError> open_snapshot(const std::filesystem::path& path,
                                                                                     std::string_view session_id,
                                                                                     std::string_view account_id,
                                                                                     std::optional<uint64_t> limit);

// The distinct turn ids of the session's lines.
[[nodiscard]] std::expected<std::set<std::string>, ReadError> turn_ids(const std::filesystem::path& path,
                                                                       std::string_view session_id,
                                                                       std::string_view account_id);

}  // namespace dovek_session_store::read::snapshot
