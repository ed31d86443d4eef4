#pragma once

// What the model sees and sends for read_file, and the bounded whole-file read behind it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "fs/io_error.h"

namespace dovek_tools::read_file {

inline constexpr std::string_view kName = "read_file";
inline constexpr std::string_view kDescription =
    "Read any OS-readable regular text file. Accepts workspace-relative, absolute, and ~/... paths. Returns "
    "line-prefixed text (lines mode, default), a byte slice (bytes), or the enclosing indentation block at the "
    "offset (indentation). Content is capped at 16 KiB with continuation offsets; offsets assume the source is "
    "unchanged. Use grep to locate content in large files and view_image for PNG, JPEG, GIF, or WebP images. "
    "Refuses other binary files and files larger than 100 MB.";

enum class ReadMode : uint8_t { Lines, Bytes, Indentation };

inline constexpr uint32_t kMinLimit = 1;  // the smallest limit the schema states and a call takes

struct ReadFileArgs {
  std::string command;  // the file path, as the model sent it
  uint32_t offset = 0;
  uint32_t limit = 2000;
  ReadMode mode = ReadMode::Lines;
  friend bool operator==(const ReadFileArgs&, const ReadFileArgs&) = default;
};

struct ReadFileTool {
  static dovek_formats::json::Value parameters_schema();
};

// The largest file read_file reads whole.
inline constexpr uint64_t kMaxFileBytes = 104'857'600;

struct WholeFileError {
  enum class Kind { Read, TooLarge } kind;
  std::filesystem::path path;                      // Read
  std::optional<dovek_fs::io::IoError> error;      // Read
  uint64_t bytes_read = 0, limit = kMaxFileBytes;  // TooLarge
};

// What one cached read weighs in the read cache: its size, clamped so that no entry weighs more
// than the largest 32-bit value.
inline uint32_t cache_weight(uint64_t size) { return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size); }

// Reads the opened file to its end, stopping one byte past the limit so that a file that grew
// after its size was checked is refused rather than read without bound. Closes `fd` always.
[[nodiscard]] std::expected<std::string, WholeFileError> read_whole_file(int fd, const std::filesystem::path& path);

}  // namespace dovek_tools::read_file

DOVEK_DECLARE_CODEC(dovek_tools::read_file::ReadMode);
DOVEK_DECLARE_CODEC(dovek_tools::read_file::ReadFileArgs);
