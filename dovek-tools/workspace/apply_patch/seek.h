#pragma once

// Finding a hunk's lines in a file: exact comparison first, then ever more lenient ones, the last
// of which compares lines with their typographic punctuation made plain.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_tools::apply_patch::seek {

// The line without its surrounding Unicode white space, with typographic spaces, dashes and
// quotes replaced by their ASCII forms (U+2000, U+2001 and zero-width characters stay).
std::string normalize_line(std::string_view line);

// The first position where `pattern` matches `lines` from `start` (at the end only with
// `eof`), trying exact, trailing-space, trimmed and normalised comparisons.
std::optional<size_t> seek_sequence(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                                    size_t start, bool eof);

}  // namespace dovek_tools::apply_patch::seek
