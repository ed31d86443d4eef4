#pragma once

// The patch tool's result text read back as chunks of numbered diff rows, one chunk per changed
// file: a header line ("M path (+3 -1)") and the rows under it ("12 + text").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovek_tui::display::patch {

enum class ChangeKind : uint8_t { Added, Modified, Deleted, Renamed };
enum class DiffLineKind : uint8_t { Added, Removed, Context };

struct DiffLine {
  std::string text;
  uint64_t line_number = 0;
  DiffLineKind kind = DiffLineKind::Context;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

struct PatchChunk {
  ChangeKind kind = ChangeKind::Modified;
  // For a rename the whole "old -> new", not split.
  std::string path;
  // (added, removed) when the header ends with a well-formed count group.
  std::optional<std::pair<uint64_t, uint64_t>> counts;
  std::vector<DiffLine> lines;
  friend bool operator==(const PatchChunk&, const PatchChunk&) = default;
};

// Whether `line` is a numbered row: leading spaces, ASCII digits, a space, then a space, "+" or
// "-".
bool looks_like_body_row(std::string_view line);
// One chunk's text; none when its first line is not a chunk header. Rows that do not fit are
// skipped.
std::optional<PatchChunk> parse_chunk(std::string_view chunk);

}  // namespace dovek_tui::display::patch
