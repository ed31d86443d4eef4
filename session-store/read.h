#pragma once

// Read services over saved sessions for the server: each opens one transcript read-only, checks
// that it is the session asked for and that it belongs to the caller's account, and gives back
// exactly the piece requested. Lines are read whole or refused: no line over 8 MiB, and a blank,
// malformed or torn line ends the operation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fs/buffered.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "session-store/format/line.h"
#include "session-store/format/storage_error.h"
#include "session-store/read_error.h"

namespace dovek_session_store::read {

inline constexpr size_t kMaxLineBytes = 8388608;  // one line, its line feed included

// How a bounded read of one line ended: at the end, on a line cut short of its line feed (a
// writer still appending, a truncated file, a reader's limit), or on a whole line.
enum class LineRead : uint8_t { End, Incomplete, Complete };

// Empties `buffer` and takes the next line into it, at most `kMaxLineBytes`. An oversized line
// fails with "oversized or incomplete JSONL line"; the rest of it stays unread.
[[nodiscard]] std::expected<LineRead, ReadError> read_line(dovek_fs::buffered::BufferedReader& r, std::string& buffer);

// The next line as a transcript line; nothing at the end, and a line cut short is refused as an
// oversized one is. `buffer` holds the raw line after.
[[nodiscard]] std::expected<std::optional<format::SessionLine>, ReadError> read_bounded_line(
    dovek_fs::buffered::BufferedReader& r, std::string& buffer);

// Checks a first line: a header of the session `session_id` that `account_id` may see.
// `account_mismatch` is the text of a session of another account.
[[nodiscard]] std::expected<format::SessionMeta, ReadError> check_header(std::optional<format::SessionLine> line,
                                                                         std::string_view session_id,
                                                                         std::string_view account_id,
                                                                         const std::filesystem::path& transcript,
                                                                         std::string_view account_mismatch);

// Opens a transcript read-only without waiting on it: what is not a regular file (a FIFO, a
// device, a directory) is refused with "invalid session file".
[[nodiscard]] std::expected<dovek_fs::file::Fd, ReadError> open_transcript_file(
    const std::filesystem::path& path, dovek_fs::file::OpenOptions options = {});

// An open transcript and its buffered reader; the reader reads the file the value owns.
struct OpenTranscript {
  dovek_fs::file::Fd file;
  dovek_fs::buffered::BufferedReader reader;

  explicit OpenTranscript(dovek_fs::file::Fd f, uint64_t limit = UINT64_MAX)
      : file(std::move(f)), reader(file.get(), 0, limit) {}
};

struct OwnedSession {
  std::filesystem::path path;
  format::SessionMeta header;
  OpenTranscript transcript;  // positioned just after the header line
};

// The saved session `session_id` (a lowercase hyphenated UUID) of `account_id` under the state
// root `root`.
[[nodiscard]] std::expected<OwnedSession, ReadError> open_owned_session(const std::filesystem::path& root,
                                                                        std::string_view account_id,
                                                                        std::string_view session_id,
                                                                        std::string& buffer);

}  // namespace dovek_session_store::read
