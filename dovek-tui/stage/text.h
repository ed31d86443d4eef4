#pragma once

// Text for the stage view's one-line displays.

#include <string>
#include <string_view>

namespace dovek_tui::stage {

// A copy with every control character (U+0000-U+001F, U+007F-U+009F) turned into one space.
// Ill-formed UTF-8 becomes U+FFFD.
std::string replace_control_chars(std::string_view text);

}  // namespace dovek_tui::stage
