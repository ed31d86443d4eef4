#pragma once

// The NUL-separated path lists of git's "-z" output.

#include <string>
#include <string_view>
#include <vector>

namespace dovek_tui::git_diff::paths {

// The pieces between NUL bytes, byte for byte, in order; empty pieces are dropped.
std::vector<std::string> parse_nul_paths(std::string_view bytes);

}  // namespace dovek_tui::git_diff::paths
