/*
 * Defines what a directory listing can be asked for: the tool's name and the description shown to
 * the model, the range of `limit`, and a plain argument record whose initializers are the
 * defaults. The codec declarations at the end make the record readable from JSON, and the listing
 * then takes the result as a const reference.
 */
#pragma once

// What the model sees and sends for list_dir.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::list_dir {

inline constexpr std::string_view kName = "list_dir";
inline constexpr std::string_view kDescription =
    "List any OS-readable directory using a workspace-relative, absolute, or ~/... path. Use for directory "
    "orientation; use find for path/name discovery and grep for content search. Returns a JSON array of {name, "
    "kind, size?, mtime?} by default or an ASCII tree. Space-like Unicode in paths is rendered as exact JSON "
    "\\uXXXX escapes. Gitignore-aware; symlinks are reported but never followed. Sorts the scanned population "
    "before limiting (name ascending, size/mtime descending, name breaks ties). Returns at most 16 KiB; omitted "
    "entries are not saved. Scan stops at 100,000 entries; errors/cancellation mark partial results incomplete. "
    "Narrow path/glob to recover. Path/glob capped at 4 KiB each.";

enum class ListDirSort : uint8_t { Name, Mtime, Size };

// The bounds of `limit`: the schema states the smallest, the listing applies both.
inline constexpr uint32_t kMinLimit = 1;
// A limit outside the range is not refused but moved to the nearest bound when listing: 0 becomes
// 1 and 9000 becomes 5000.
inline constexpr uint32_t kMaxLimit = 5000;

struct ListDirArgs {
  std::string path = ".";
  // Empty means no filter, so each entry the walk reports is a candidate.
  std::optional<std::string> glob;
  // When false, the walk is held to depth 1, the directory's direct entries.
  bool recursive = false;
  bool hidden = false;
  ListDirSort sort = ListDirSort::Name;
  uint32_t limit = 1000;
  bool tree = false;
  friend bool operator==(const ListDirArgs&, const ListDirArgs&) = default;
};

struct ListDirTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::list_dir

DOVEK_DECLARE_CODEC(dovek_tools::list_dir::ListDirSort);
DOVEK_DECLARE_CODEC(dovek_tools::list_dir::ListDirArgs);
