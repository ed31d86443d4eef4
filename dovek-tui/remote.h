#pragma once

// The two lines the /remote command shows about where the session runs.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "dovek-tui/reach.h"

namespace dovek_tui::remote {

std::array<std::string, 2> status_lines(const std::optional<server_session::Reach>& reach, std::string_view extra);

}  // namespace dovek_tui::remote
