#pragma once

// Where the rg program lives: looked up once per process along PATH.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace dovek_tools::grep {

// The first executable regular file named "rg" in the ":"-separated `path_env`, in order.
// Empty and relative entries are skipped: they would name a different directory for every
// working directory, and a repository under review must not plant its own "rg".
std::optional<std::filesystem::path> find_rg(std::string_view path_env);

// find_rg of the first call's `path_env`, searched once; later calls reuse that result, also when
// it was a failure. Concurrent first calls wait for the one search.
class RgLocation {
 public:
  const std::optional<std::filesystem::path>& get(std::string_view path_env);

 private:
  std::once_flag once_;
  std::optional<std::filesystem::path> location_;
};

// The process's one RgLocation.
const std::optional<std::filesystem::path>& rg_location(std::string_view path_env);

}  // namespace dovek_tools::grep
