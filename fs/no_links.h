#pragma once

// Opening a file so that no symbolic link anywhere on its path is followed: for files that must
// be the project's own, where a link could lead a read outside it.

#include <expected>
#include <filesystem>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::file {

// Opens the absolute `path` read-only and non-blocking, walking it from "/" one component at a
// time relative to the directory before, none of them followed when it is a link: a link
// anywhere on the path fails (ELOOP or ENOTDIR). "." and ".." are passed on as names. A relative
// path or a NUL byte fails with kind InvalidInput.
[[nodiscard]] std::expected<Fd, io::IoError> open_without_links(const std::filesystem::path& path);

}  // namespace dovek_fs::file
