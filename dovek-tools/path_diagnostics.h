#pragma once

// Help for a tool that did not find a file: models often type a plain space where a file name
// holds another space character (a screenshot's narrow no-break space before "AM"). Also the
// rendering of path texts for messages, so that such characters stay visible.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace dovek_tools::path_diagnostics {

struct Unresolved {
  std::string escaped;  // the requested text, escaped for a "not found" message
};
struct Resolved {
  std::filesystem::path path;  // the sibling that differs only in space characters
  std::string requested;       // the requested text with its last component corrected
};
using MissingPathResolution = std::variant<Unresolved, Resolved>;

// One of the seventeen Unicode space separators (U+0020 included).
bool is_space_separator(char32_t c);

// True only when reading the entry's own metadata (a final link not followed) fails with "not
// found".
bool path_entry_is_absent(const std::filesystem::path& p);

// Call after opening `resolved` failed with "not found": finds the one sibling (among the first
// 4096 entries) whose name differs from the missing one only in space characters.
MissingPathResolution resolve_missing_path(std::string_view requested, const std::filesystem::path& resolved);

// The text as it stands between the quotes of a JSON string, non-ASCII spaces escaped too.
std::string escape_json_string_contents(std::string_view s);
// Only the non-ASCII space separators escaped.
std::string escape_space_separators(std::string_view s);

}  // namespace dovek_tools::path_diagnostics
