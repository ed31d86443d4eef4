#pragma once

// Model-written text made fit for one line of a prompt or display (private to this component).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovek_execution_contracts::bounded_text {

// Each run of control (U+0000-U+001F, U+007F-U+009F) and White_Space characters becomes one
// space, White_Space is trimmed at both ends; nothing when more than `max` characters remain.
std::optional<std::string> normalize_bounded_text(std::string_view text, size_t max);

bool is_white_space(char32_t c);
// Removes White_Space from both ends.
std::string_view trim_white_space(std::string_view text);
size_t count_chars(std::string_view text);

}  // namespace dovek_execution_contracts::bounded_text
