#pragma once

// Background-process text on one line.

#include <string>
#include <string_view>

namespace dovek_tui::display::processes {

inline constexpr size_t kMaxProcessTextChars = 240;

// The first 240 characters with each control character (U+0000-U+001F, U+007F-U+009F) as one
// space, and "…" after them when the text was longer. Ill-formed UTF-8 becomes U+FFFD.
std::string sanitize_process_text(std::string_view text);

}  // namespace dovek_tui::display::processes
