/*
 * Finds the rg executable along a PATH string and remembers the outcome for the life of the
 * process.
 */
#include "dovek-tools/grep/rg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace dovek_tools::grep {

// Relative and empty entries are skipped, so "bin:/usr/bin" only tries /usr/bin/rg.
std::optional<std::filesystem::path> find_rg(std::string_view path_env) {
  while (true) {
    size_t colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / "rg";
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_env.remove_prefix(colon + 1);
  }
}

const std::optional<std::filesystem::path>& RgLocation::get(std::string_view path_env) {
  // The first call decides, even when nothing was found; later calls ignore their path_env and get
  // the same answer.
  std::call_once(once_, [&] { location_ = find_rg(path_env); });
  return location_;
}

const std::optional<std::filesystem::path>& rg_location(std::string_view path_env) {
  static RgLocation location;
  return location.get(path_env);
}

}  // namespace dovek_tools::grep
