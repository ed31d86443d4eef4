#pragma once

// The files of image operations: one directory per operation under the image operations root,
// its exclusive lock, bounded reads that never follow a link, the byte checks of images, and
// the publication of a finished image that never replaces an existing file. All calls block.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "dovek-tools/service/image_gen.h"
#include "fs/file.h"

namespace dovek_tools::image_gen::files {

// <root>/<id> for a canonical UUID, created owner-only; the root and its ancestors must be real
// directories, not links.
[[nodiscard]] std::expected<std::filesystem::path, Error> operation_dir(const std::filesystem::path& root,
                                                                        std::string_view id);

// The open `lock` file of an operation directory, locked exclusively while it stays open; a lock
// held elsewhere is Busy at once.
[[nodiscard]] std::expected<dovek_fs::file::Fd, Error> lock(const std::filesystem::path& operation_dir);

// The bytes of a regular file (a symbolic link is refused) of at most `limit` bytes.
[[nodiscard]] std::expected<std::string, Error> read(const std::filesystem::path& path, uint64_t limit);

struct Decoded {
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
};
// A whole PNG, JPEG or WebP within the limits; only the bytes decide the format.
[[nodiscard]] std::expected<Decoded, Error> decode(std::string_view bytes, uint32_t max_side, uint64_t max_bytes);

// Writes `bytes` beside `output` and moves them there only when nothing exists at `output`,
// flushed to stable storage with the directory entry.
[[nodiscard]] std::expected<void, Error> publish(const std::filesystem::path& output, std::string_view bytes);

}  // namespace dovek_tools::image_gen::files
