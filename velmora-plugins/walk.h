#pragma once

// The package library's directory walk: the start directory first, each directory before its
// contents, entries in the order the directory lists them, no symbolic link followed.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "velmora-plugins/error.h"

namespace velmora_plugins::walk {

struct Entry {
  const std::filesystem::path& path;
  // Below the start, `/`-separated, as the names are on disk (not necessarily UTF-8); empty for
  // the start itself.
  const std::string& relative;
  uint32_t depth;           // 0 for the start, 1 for what it holds
  const struct stat& info;  // of the entry itself, links not followed
};

// Visits every entry down to `max_depth` levels below `start`; the first error of `visit` ends
// the walk and is returned as it is. A directory that cannot be listed, or an entry whose metadata
// cannot be read, is UnsupportedFile.
[[nodiscard]] std::expected<void, error::Error> walk(
    const std::filesystem::path& start, uint32_t max_depth,
    const std::function<std::expected<void, error::Error>(const Entry&)>& visit);

}  // namespace velmora_plugins::walk
