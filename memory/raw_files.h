#pragma once

// Raw note files: one note per file in its scope's raw folder, named after its source so that a
// note is never written over a different one, and recognised by name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "memory/error.h"
#include "memory/raw.h"

namespace dovek_memory::raw_files {

// Stamp "-" session id "-" byte start "-" byte end ".md"; the stamp is generated_at in UTC as
// "YYYYMMDDTHHMMSSZ".
[[nodiscard]] std::expected<std::string, MemoryError> raw_note_file_name(const raw::MemorySource& source);

// The session id in a name that raw_note_file_name formed; none for any other name.
std::optional<std::string> raw_note_session_of_name(std::string_view name);

// The name ends in ".md" after something other than a leading dot.
bool has_md_extension(std::string_view name);

// The stem of a raw note's file name: a last component with the extension "md" exactly and a
// stem that is a valid path component; none otherwise.
std::optional<std::string> raw_note_stem(const std::filesystem::path& path);
// The same for a bare file name, as a folder listing gives it.
std::optional<std::string> raw_note_stem_of_name(std::string_view name);

}  // namespace dovek_memory::raw_files
