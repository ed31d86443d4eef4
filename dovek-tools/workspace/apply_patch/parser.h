#pragma once

// The patch language of apply_patch: an envelope of add, delete and update operations, an
// update holding chunks of context, removed and added lines.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace dovek_tools::apply_patch::parser {

enum class ChunkLineKind : uint8_t { Context, Added, Removed };

struct UpdateChunk {
  std::optional<std::string> change_context;
  std::vector<std::string> old_lines, new_lines;
  std::vector<std::pair<ChunkLineKind, std::string>> lines;
  bool is_end_of_file = false;
  uint64_t added = 0, removed = 0;
};

struct AddFile {
  std::string path, contents;
};
struct DeleteFile {
  std::string path;
};
struct UpdateFile {
  std::string path;
  std::optional<std::string> move_path;
  std::vector<UpdateChunk> chunks;
};
using Hunk = std::variant<AddFile, DeleteFile, UpdateFile>;

const std::string& hunk_path(const Hunk& h);

struct ParseError {
  bool envelope = true;  // InvalidPatch; otherwise InvalidHunk at `line_number`
  std::string message;
  uint64_t line_number = 0;
  // "invalid patch: {}" or "invalid hunk at line {}: {}".
  std::string render() const;
};

[[nodiscard]] std::expected<std::vector<Hunk>, ParseError> parse_patch(std::string_view text);

}  // namespace dovek_tools::apply_patch::parser
