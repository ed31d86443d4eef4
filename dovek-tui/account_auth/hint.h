#pragma once

// The sign-in widget's hint lines.

#include <string_view>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::account_auth {

// The text underlined, in the muted grey.
custom_terminal::buffer::Line hint_line(std::string_view text);

}  // namespace dovek_tui::account_auth
