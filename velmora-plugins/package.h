#pragma once

// The checks of the paths a manifest names, made against the disk: exact on-disk spelling with
// no link or special file on the way, skill directories within the package's limits and without
// colliding names, and a small static square PNG icon. Blocking file work on the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velmora-plugins/error.h"

namespace velmora_plugins::package {

// Counters shared by every skill inventory of one revision: walk entries (each skill directory
// itself included) and the bytes of the regular files found.
struct InventoryTotals {
  uint64_t entries = 0;
  uint64_t bytes = 0;
};

// Limits of all skill directories of one revision together.
inline constexpr uint64_t kMaxSkillEntries = 4096;
inline constexpr uint32_t kMaxSkillDepth = 32;
inline constexpr uint64_t kMaxFileBytes = 16'777'216;
inline constexpr uint64_t kMaxSkillBytes = 67'108'864;
// Icon limits.
inline constexpr uint64_t kMaxIconBytes = 16'384;
inline constexpr uint32_t kMaxIconSide = 256;

// `root` joined with the package-relative `relative`, every component found in its directory's
// listing spelled byte for byte as given and each a directory or a regular file (the last may be
// either; callers check which they need).
[[nodiscard]] std::expected<std::filesystem::path, error::Error> checked_path(const std::filesystem::path& root,
                                                                              std::string_view relative);

// Walks the skill directory `skill_path` below `root` and returns the package-relative paths of
// its regular files, sorted by components. Adds what it finds to `totals`, which keep what was
// added before a failure.
[[nodiscard]] std::expected<std::vector<std::string>, error::Error> inventory(const std::filesystem::path& root,
                                                                              std::string_view skill_path,
                                                                              InventoryTotals& totals);

// The icon at `path` (as checked_path gave it) is a regular file of at most 16 KiB holding one
// static square PNG of at most 256 pixels that decodes.
[[nodiscard]] std::expected<void, error::Error> validate_icon(const std::filesystem::path& path);

}  // namespace velmora_plugins::package
