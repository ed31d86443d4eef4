#include "dovek-tools/workspace/grep/rg.h"

#include <mutex>

#include "process/child.h"

namespace dovek_tools::grep {

std::optional<std::filesystem::path> find_rg(std::string_view path_env) {
  return dovek_process::find_program("rg", path_env);
}

const std::optional<std::filesystem::path>& RgLocation::get(std::string_view path_env) {
  std::call_once(once_, [&] { location_ = find_rg(path_env); });
  return location_;
}

const std::optional<std::filesystem::path>& rg_location(std::string_view path_env) {
  static RgLocation location;
  return location.get(path_env);
}

}  // namespace dovek_tools::grep
