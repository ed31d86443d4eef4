#pragma once

// The checked file functions through which every memory read and folder creation goes. None of
// them follows a symbolic link, and every read is bounded before it starts, so a link or an
// oversized file placed in the memory folders costs one status call and is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/entry.h"
#include "fs/io_error.h"
#include "memory/error.h"

namespace dovek_memory::files {

// Size limits in bytes.
inline constexpr uint64_t kEntryLimit = 8192;  // a pinned entry, an entry to forget
inline constexpr uint64_t kRawNoteLimit = 65536;
inline constexpr uint64_t kCuratedLimit = 262144;  // MEMORY.md
inline constexpr uint64_t kStateLimit = 1048576;   // state.json
inline constexpr uint64_t kPendingForgetLimit = 1048576;
inline constexpr uint64_t kQueryLimit = 1024;

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

// Creates the state root and its `memories` folder owner-only where missing, one level at a
// time; an existing link or file there is refused.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> ensure_memory_root(const std::filesystem::path& state_root);

// The file's bytes, none when it does not exist. A link or another non-regular file is unsafe;
// the file is reset to 0600; one larger than `limit` is not read (EntryTooLarge).
[[nodiscard]] std::expected<std::optional<std::string>, MemoryError> read_private_file(
    const std::filesystem::path& path, uint64_t limit);
// The same, and bytes that are not UTF-8 are an I/O error of the invalid-data kind.
[[nodiscard]] std::expected<std::optional<std::string>, MemoryError> read_private_text(
    const std::filesystem::path& path, uint64_t limit);

// The folder's listing in the system's order, none when it does not exist; a link or a file
// there is unsafe.
[[nodiscard]] std::expected<std::optional<dovek_fs::file::DirReader>, MemoryError> open_dir_if_present(
    const std::filesystem::path& path);

// Whether the folder exists; a link or a file there is unsafe.
[[nodiscard]] std::expected<bool, MemoryError> dir_exists_checked(const std::filesystem::path& path);

// Why `bytes` is not UTF-8 ("invalid utf-8 sequence of 1 bytes from index 2"), none when it is.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace dovek_memory::files
