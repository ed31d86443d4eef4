#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "session-store/format/line.h"
#include "session-store/format/storage_error.h"

namespace dovek_session_store::reader::parsing {

// Parses one record line (line ends already stripped). A line that does not parse, or a second
// header, is logged and gives nothing; one that was `whole` (had its line feed) fails the read
// when it is not UTF-8. `blanks` is the number of spaces, tabs and carriage returns that stood
// before `text` on its line: they count in the column of the warning.
[[nodiscard]] std::expected<std::optional<format::SessionLine>, format::StorageError> parse_record_line(
    std::string_view text, size_t line_idx, bool whole, uint64_t blanks = 0);

// The error of a line read without its first `blanks` bytes, placed as on the whole line.
[[nodiscard]] format::JsonError after_blanks(format::JsonError e, uint64_t blanks);

// Drops the skill mentions that do not name a "/name" span of the text, logging how many.
void filter_skill_mentions(format::UserItem& user, size_t line_idx);

}  // namespace dovek_session_store::reader::parsing
