#pragma once

// Shared style functions of the interface: the two text-shortening functions used everywhere.

#include <cstddef>
#include <string>
#include <string_view>

namespace dovek_tui::style {

// The text cut to at most `limit` columns: unchanged when it fits; otherwise the graphemes that
// fit within limit - 1 columns and "…" (empty for a limit of 0). A wide character that would
// straddle the cut is left out whole.
std::string truncate_to_width(std::string_view text, size_t limit);

// The first `n` characters and "…" when the text has more than `n`; display width plays no part.
std::string truncate_with_ellipsis(std::string_view text, size_t n);

}  // namespace dovek_tui::style
