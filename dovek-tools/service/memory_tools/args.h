/*
 * Holds the names and descriptions of the memory tools, the structs their JSON arguments are read
 * into, and the tool types that hand out the parameter schemas. A call arrives as JSON, is read by
 * the codec declared at the end into one of the Args structs, and goes to the matching call in
 * tools.cpp. The member initializers are part of the contract, since optional numbers take their
 * default from them and the schema shows the same value.
 */
#pragma once

// What the model sees and sends for the four memory tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"

namespace dovek_tools::memory_tools {

inline constexpr std::string_view kSearchName = "memory_search";
inline constexpr std::string_view kSearchDescription =
    "Search bounded local cross-session memory using lexical terms. Returns stable project/global Markdown matches "
    "with path, line, provenance, and staleness metadata. Historical results may be stale and should be verified "
    "against current sources.";
inline constexpr std::string_view kGetName = "memory_get";
inline constexpr std::string_view kGetDescription =
    "Read a bounded line range from a Markdown file returned by memory_search. Paths are contained under the local "
    "memory root; traversal, symlinks, state files, and lock files are rejected.";
inline constexpr std::string_view kAddName = "memory_add";
inline constexpr std::string_view kAddDescription =
    "Add an explicit user-requested memory to the Pinned section of global or project memory. Use only when the "
    "current user explicitly asks to remember or update something. Always requires confirmation and is unavailable "
    "in plan mode.";
inline constexpr std::string_view kDeleteName = "memory_delete";
inline constexpr std::string_view kDeleteDescription =
    "Delete an explicitly selected memory entry and matching unconsolidated raw candidates. Use only when the "
    "current user explicitly asks to forget something. Pass the exact deletion_unit returned by memory_search (or "
    "exact displayed line returned by memory_get). Always requires confirmation and is unavailable in plan mode.";

// Separate from the store's own MemoryScope; tools.cpp maps one to the other. A new enumerator
// needs its name at the same position in kScopes and a case in that mapping.
enum class MemoryScopeArg : uint8_t { Global, Project };

struct MemorySearchArgs {
  std::string query;
  std::optional<MemoryScopeArg> scope;  // none: no scope filter
  // Used when the model sends no limit; it has to stay within the 1 to 25 the schema allows.
  uint64_t limit = 10;
  friend bool operator==(const MemorySearchArgs&, const MemorySearchArgs&) = default;
};

struct MemoryAddArgs {
  // Not a default for the model: the record marks scope as required, so a call without it fails to
  // read.
  MemoryScopeArg scope = MemoryScopeArg::Global;
  std::string text;
  friend bool operator==(const MemoryAddArgs&, const MemoryAddArgs&) = default;
};

struct MemoryGetArgs {
  std::string path;
  uint64_t start_line = 1;
  uint64_t line_count = 100;
  friend bool operator==(const MemoryGetArgs&, const MemoryGetArgs&) = default;
};

// Both texts are required and neither has a default, so a path alone never selects an entry.
struct MemoryDeleteArgs {
  std::string path;
  std::string exact_text;
  friend bool operator==(const MemoryDeleteArgs&, const MemoryDeleteArgs&) = default;
};

// Carries no state; the schema is a static function, so it can be asked for without a memory
// runtime.
struct MemorySearchTool {
  static dovek_formats::json::Value parameters_schema();
};
struct MemoryGetTool {
  static dovek_formats::json::Value parameters_schema();
};
struct MemoryAddTool {
  static dovek_formats::json::Value parameters_schema();
};
struct MemoryDeleteTool {
  static dovek_formats::json::Value parameters_schema();
};

}  // namespace dovek_tools::memory_tools

DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::MemoryScopeArg);
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::MemoryGetArgs);
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::MemoryDeleteArgs);
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::MemorySearchArgs);
DOVEK_DECLARE_CODEC(dovek_tools::memory_tools::MemoryAddArgs);
