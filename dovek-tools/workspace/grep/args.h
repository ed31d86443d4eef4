/*
 * Defines the argument record of a grep call with its defaults, and the bounds that the schema and
 * run() both take from here. The record goes to build_argv(), which turns mode, context, glob and
 * the switches into rg flags, while pattern, path and limit are applied outside it.
 */
#pragma once

// What the model sees and sends for grep.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::grep {

inline constexpr std::string_view kName = "grep";
inline constexpr std::string_view kDescription =
    "Search file contents under any OS-readable workspace-relative, absolute, or ~/... root using ripgrep. Modes: "
    "paths (default; matching file paths), content (file:line:text with context), and count (matches per file). "
    "Streams bounded results (16 KiB); incomplete output is marked and omitted output is not saved. Requires rg on "
    "PATH. Use find instead for path/name discovery and read_file for a known file.";

enum class GrepMode : uint8_t { Paths, Content, Count };

// The bounds the schema states and the search checks (paths and globs: path_policy::kMaxPathBytes).
inline constexpr uint32_t kMaxPatternBytes = 8192;
inline constexpr uint32_t kMaxContext = 20;  // lines on each side
inline constexpr uint32_t kMinLimit = 1;

struct GrepArgs {
  std::string pattern;
  std::string path = ".";
  // An empty glob counts as none: build_argv() adds --glob only for a non-empty one.
  std::optional<std::string> glob{};
  GrepMode mode = GrepMode::Paths;
  bool case_sensitive = false;
  bool word = false;
  bool multiline = false;
  // Used in content mode only: 2 gives -A2 and -B2, 0 gives neither flag.
  uint32_t context = 2;
  // With 100, exactly 100 lines of output end normally; a 101st stops rg and marks the result
  // incomplete.
  uint32_t limit = 100;
  friend bool operator==(const GrepArgs&, const GrepArgs&) = default;
};

struct GrepTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::grep

DOVEK_DECLARE_CODEC(dovek_tools::grep::GrepMode);
DOVEK_DECLARE_CODEC(dovek_tools::grep::GrepArgs);
