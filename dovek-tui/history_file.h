#pragma once

// The input history across runs: one JSON line per sent prompt in history.jsonl, read once at
// start and only ever appended to. The file is created owner-only, since prompts can hold
// pasted secrets.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/io_error.h"

namespace dovek_tui::history_file {

inline constexpr size_t kMaxEntries = 1000;

// The newest 1,000 texts, oldest first; nothing when the file cannot be read. Malformed lines
// are skipped with a warning.
std::vector<std::string> load(const std::filesystem::path& path);

// Appends {"text":...,"ts":...}; an empty text writes nothing.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> append(const std::filesystem::path& path,
                                                                std::string_view text);

}  // namespace dovek_tui::history_file
