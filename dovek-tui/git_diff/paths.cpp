/*
 * Splits at NUL bytes in one forward scan; "a\0\0b" gives "a" and "b", and a last path needs no
 * closing NUL.
 */
#include "dovek-tui/git_diff/paths.h"

namespace dovek_tui::git_diff::paths {

std::vector<std::string> parse_nul_paths(std::string_view bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace dovek_tui::git_diff::paths
