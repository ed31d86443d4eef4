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

}  // namespace dovek_execution_contracts::bounded_text
