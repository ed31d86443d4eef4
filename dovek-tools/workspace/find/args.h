#pragma once

// What the model sees and sends for find, and the note that find and list_dir attach when a scan
// could not cover everything or left results out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::find {

inline constexpr std::string_view kName = "find";
inline constexpr std::string_view kDescription =
    "Find files or directories by path or name beneath any OS-readable workspace-relative, absolute, or ~/... "
    "root. Supports fuzzy matching, glob filters, gitignore-aware walking, and paths or JSON output. Choose the "
    "narrowest known root: ranks the scanned tree (fuzzy score, then path; otherwise path). Streams provisional "
    "matches and scan progress. Space-like Unicode in paths is rendered as exact JSON \\uXXXX escapes. Returns at "
    "most 16 KiB of complete paths/rows; omitted entries are not saved. Scan stops at 100,000 entries. "
    "Errors/cancellation mark partial results incomplete; narrow path/glob to recover. Inputs capped at 4 KiB "
    "each. Use grep instead when searching file contents.";

enum class FindKind : uint8_t { File, Dir, Any };
enum class FindOutput : uint8_t { Paths, Json };

// The bounds of `limit`: the schema states the smallest, the search applies both.
inline constexpr uint32_t kMinLimit = 1;
inline constexpr uint32_t kMaxLimit = 1000;

struct FindArgs {
  std::string path = ".";
  std::optional<std::string> pattern;
  std::optional<std::string> glob;
  FindKind kind = FindKind::File;
  bool hidden = false;
  bool respect_gitignore = true;
  uint32_t limit = 100;
  FindOutput output = FindOutput::Paths;
  friend bool operator==(const FindArgs&, const FindArgs&) = default;
};

struct FindTool {
  static dovek_formats::json::Value parameters_schema();
};

// The walk's stopping point.
inline constexpr uint64_t kScanLimit = 100000;

// What one walk of find or list_dir could not cover.
struct ScanStats {
  std::string first_error;  // meaningful when error_count is not 0
  uint64_t error_count = 0;
  bool omitted = false;        // results found but left out of the output
  bool cancelled = false;      // the user cancelled the walk
  bool limit_reached = false;  // the walk stopped at kScanLimit entries
};

// The note appended to the output ("matches" for find, "entries" for list_dir); none when the
// scan was complete and nothing was left out.
std::optional<std::string> incomplete_scan_note(const ScanStats& stats, std::string_view noun);

}  // namespace dovek_tools::find

DOVEK_DECLARE_CODEC(dovek_tools::find::FindKind);
DOVEK_DECLARE_CODEC(dovek_tools::find::FindOutput);
DOVEK_DECLARE_CODEC(dovek_tools::find::FindArgs);
