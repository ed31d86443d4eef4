#pragma once

// An application bundle held in memory, and writing it to disk under a new folder.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <variant>

#include "fs/io_error.h"

namespace dovek_updater::archive {

struct Directory {
  friend bool operator==(const Directory&, const Directory&) = default;
};
struct File {
  unsigned mode = 0644;  // 0755 or 0644
  std::string contents;
  friend bool operator==(const File&, const File&) = default;
};
struct Symlink {
  std::string target;  // as the archive wrote it
  friend bool operator==(const Symlink&, const Symlink&) = default;
};
using BundleEntry = std::variant<Directory, File, Symlink>;

// Keys are relative paths inside the bundle, ordered component by component, so a directory comes
// before everything in it; the empty path is the bundle's top folder.
using Bundle = std::map<std::filesystem::path, BundleEntry>;

// Writes `bundle` so that `root` (which must not exist; its parent must) becomes its top folder:
// folders and files first, links after, then every link checked to resolve inside the bundle.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> write_bundle(const std::filesystem::path& root,
                                                                      const Bundle& bundle);

}  // namespace dovek_updater::archive
