#pragma once

// Replays a transcript: its header, its records with one id each, the title and the goal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/time.h"
#include "fs/file.h"
#include "session-store/format/line.h"
#include "session-store/format/storage_error.h"
#include "session-store/goal.h"

namespace dovek_session_store::reader {

using format::StorageError;

struct LoadedSession {
  std::filesystem::path path;
  format::SessionMeta meta;  // `model` follows the last "model_changed" record
  std::vector<format::SessionItem> items;
  std::vector<std::string> item_ids;  // the line's turn id, else "record-<byte offset>"
  std::optional<std::string> title;
  std::optional<goal::SessionGoal> goal;

  // The external agent's backend and native session id, for a session that an agent runs.
  std::optional<std::pair<format::ExternalAgent, std::string_view>> external() const;
  // The agent's permission setting last recorded.
  std::optional<std::string_view> external_permission() const;
};

// Opens a transcript for reading without waiting on it: anything but a regular file (a FIFO, a
// device) is refused with the invalid-data error "invalid session file", a directory as reading
// it would fail (EISDIR).
[[nodiscard]] std::expected<dovek_fs::file::Fd, StorageError> open_transcript(const std::filesystem::path& path);
// The same for the entry `name` of the open directory `dir`.
[[nodiscard]] std::expected<dovek_fs::file::Fd, StorageError> open_transcript(const dovek_fs::file::Fd& dir,
                                                                              const std::string& name);

// Replays the first `before` bytes (UINT64_MAX for the whole file).
[[nodiscard]] std::expected<LoadedSession, StorageError> load_before(const std::filesystem::path& path,
                                                                     uint64_t before);

// The next line of a transcript after its header: held in `line` unless its first byte other
// than white space opens no JSON value. Such a line fails its parse right there, whatever
// follows, so it is only checked in the pieces it is read in, for UTF-8 and for being blank (all
// Unicode white space, as a line led by a vertical tab or U+00A0 may be), and never held whole: a
// line of gigabytes (a sparse run of zero bytes) costs the reader's buffer. `prefix` then holds
// its first character. The spaces, tabs and carriage returns that lead a line are counted in
// `blanks` and kept in neither, so a line of nothing else costs the buffer as well.
struct NextLine {
  uint64_t bytes = 0;  // 0 at the end
  bool held = true;
  bool whole = false;  // it ends with its line feed
  bool utf8 = true;    // of a line not held
  bool blank = false;  // of a line not held: UTF-8 and nothing but white space
  uint64_t blanks = 0;
  std::string prefix;
};

[[nodiscard]] std::expected<NextLine, StorageError> next_line(dovek_fs::file::LineReader& lines, std::string& line);

struct Header {
  format::SessionMeta meta;
  dovek_formats::Timestamp ts;
};

// Reads and checks the header line, consuming exactly that line.
[[nodiscard]] std::expected<Header, StorageError> read_header(dovek_fs::file::LineReader& lines);
// Opens a transcript and reads its header.
[[nodiscard]] std::expected<Header, StorageError> read_header(const std::filesystem::path& path);

}  // namespace dovek_session_store::reader
