#pragma once

// The one line reader of the server's transcript walks: every line is read whole or refused, with
// at most 8 MiB to a line (its line feed included), so that a damaged or hostile transcript cannot
// make the server buffer without bound. A line cut short (a writer still appending, a truncated
// file) is told apart from a complete one.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "fs/buffered.h"
#include "session-store/format/line.h"
#include "session-store/read.h"

namespace dovek_app_server::jsonl {

using dovek_session_store::format::SessionLine;
using dovek_session_store::read::ReadError;

// The bounded raw read of one line, which tells a cut line from a complete one.
using dovek_session_store::read::LineRead;
using dovek_session_store::read::read_line;

// The first line of a transcript, which must be complete and be the session header.
[[nodiscard]] std::expected<SessionLine, ReadError> read_header(dovek_fs::buffered::BufferedReader& reader,
                                                                std::string& buffer);

// The next line parsed; none at the end. A last line without its line feed is refused.
[[nodiscard]] std::expected<std::optional<SessionLine>, ReadError> next_line(dovek_fs::buffered::BufferedReader& reader,
                                                                             std::string& buffer);

// As `next_line` for a reader whose limit is the end of a snapshot of a file that may still be
// growing: whatever the limit, the end of file or a missing line feed cuts off is no line.
[[nodiscard]] std::expected<std::optional<SessionLine>, ReadError> read_line_within(
    dovek_fs::buffered::BufferedReader& reader, std::string& buffer);

}  // namespace dovek_app_server::jsonl
