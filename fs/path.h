#pragma once

// Names that come from data (session ids, server names, memory keys, ...) are checked here
// before they become one component of a path.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/io_error.h"

namespace dovek_fs::path {

inline constexpr size_t kMaxPathComponentBytes = 256;

// Accepts 1 to 256 bytes of [A-Za-z0-9_-]; otherwise an InvalidInput error whose message starts
// with `label`.
[[nodiscard]] std::expected<void, io::IoError> validate_path_component(std::string_view value, std::string_view label);

// Path components as the usual component parsing gives them: "/" for the root, "." only at the
// start of a relative path, repeated and trailing separators and inner "." dropped, ".." kept.
std::vector<std::string> components(const std::filesystem::path& p);
// The path without its last component; none for the root alone or an empty path. A bare name's
// parent is the empty path.
std::optional<std::filesystem::path> parent(const std::filesystem::path& p);
// The last component when it is a normal name (not "/", "." or "..").
std::optional<std::string> file_name(const std::filesystem::path& p);
// Equal component sequences.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
// `p` begins with all of `base`'s components.
bool starts_with_components(const std::filesystem::path& p, const std::filesystem::path& base);

// The path's bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

// The process's current directory, or the system's error (a removed folder: not found).
[[nodiscard]] std::expected<std::filesystem::path, io::IoError> current_dir();

}  // namespace dovek_fs::path
