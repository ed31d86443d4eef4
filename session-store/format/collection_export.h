#pragma once

// An image collection of a session turned back into one file a person can open: a gallery as a
// self-contained HTML page, a bundle as a zip archive, named by the digest of its content.

#include <expected>
#include <filesystem>

#include "fs/io_error.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::format {

inline constexpr size_t kMaxCollectionItems = 32;
inline constexpr uint64_t kCollectionBudgetBytes = 20971520;

// Writes "<sidecar directory>/<sha256>.html" or ".zip" and gives its path.
[[nodiscard]] std::expected<std::filesystem::path, dovek_fs::io::IoError> export_collection(
    const ImageCollection& collection, const std::filesystem::path& transcript);

}  // namespace dovek_session_store::format
