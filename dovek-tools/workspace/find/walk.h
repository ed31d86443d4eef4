#pragma once

// A sequential, gitignore-aware directory walk: hidden entries skipped unless wanted, ".ignore",
// ".gitignore", ".git/info/exclude", the global git excludes and the ignore files of parent
// directories honoured (also outside a git repository), symbolic links never followed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovek_tools::find {

struct WalkOptions {
  bool hidden = false;
  bool ignore_files = true;
  std::optional<uint64_t> max_depth;  // 1: the root's children only
  // The global excludes file (core.excludesFile or the XDG default); none to skip it.
  std::optional<std::filesystem::path> global_excludes;
  // Entries with one of these names are left out together with everything below them.
  std::vector<std::string> skip_names = {};
  // The ignore files as rg reads them, for walking where rg will: ".rgignore" too, above
  // ".ignore", and ".gitignore" and ".git/info/exclude" only in a folder inside a git repository
  // (one with ".git" in it or in a folder above it), and above the root only up to the top of the
  // innermost repository the root lies in.
  bool as_rg = false;
};

enum class EntryType : uint8_t { Unknown, File, Dir, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;
  uint64_t depth = 0;  // 0 for the root
  EntryType type = EntryType::Unknown;
  std::optional<std::string> error = {};         // a walk error: nothing else is meaningful
  std::optional<std::string> ignore_error = {};  // an ignore file of this entry's directory did not read
};

// Calls `visit` for the root and every entry below it, in name order per directory, until it
// answers false.
void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit);

// The global git excludes file for a home directory and an XDG config directory.
std::optional<std::filesystem::path> default_global_excludes(const std::optional<std::filesystem::path>& home,
                                                             const std::optional<std::string>& xdg_config_home);

}  // namespace dovek_tools::find
