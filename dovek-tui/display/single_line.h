#pragma once

// Display text on one line, under a character limit.

#include <optional>
#include <string>
#include <string_view>

namespace dovek_tui::display {

// U+0000-U+001F and U+007F-U+009F.
inline bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The words of `text` (split at white space and control characters, empty pieces dropped) joined
// by single spaces; none when that has more than `limit` characters. Ill-formed UTF-8 becomes
// U+FFFD.
std::optional<std::string> single_line(std::string_view text, size_t limit);

}  // namespace dovek_tui::display
