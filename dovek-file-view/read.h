#pragma once

// What a viewer can show of one file: a page of text, a notice that it is binary, or one page of
// a PNG, JPEG, GIF or WebP image with the digest that ties later pages to the same image.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "fs/io_error.h"

namespace dovek_file_view {

inline constexpr uint64_t kTextWindow = 524288;
inline constexpr uint64_t kImageLimit = 20971520;
inline constexpr uint64_t kImagePage = 524288;

struct ImagePage {
  std::string data;
  std::string media_type;
  std::string sha256;
  std::optional<uint64_t> next_offset;
};

struct TextBody {
  std::string text;
  bool truncated = false;
};
struct BinaryBody {};
using FileBody = std::variant<TextBody, BinaryBody, ImagePage>;

struct FileView {
  std::string path;
  uint64_t size = 0;
  FileBody body;
};

struct ImageCursor {
  std::string sha256;
  uint64_t offset = 0;
};

struct ReadError {
  enum class Kind : uint8_t { Io, NotRegularFile, TooLarge, Undecodable, Changed, InvalidPage } kind;
  std::optional<dovek_fs::io::IoError> error;  // with Io
  std::string message() const;
};

[[nodiscard]] std::expected<FileView, ReadError> read(const std::filesystem::path& path,
                                                      const std::optional<ImageCursor>& cursor);

}  // namespace dovek_file_view
