#pragma once

// A release archive (gzip-compressed tar of Velmora.app) turned into a checked bundle in memory:
// nothing that could land outside the bundle, nothing but folders, files and links inside it,
// and the application's metadata and executable present.

#include <cstdint>
#include <expected>
#include <string_view>

#include "updater/archive.h"
#include "updater/error.h"

namespace dovek_updater::macos_archive {

inline constexpr size_t MAX_BUNDLE_ENTRIES = 8192;
inline constexpr uint64_t MAX_FILE_SIZE = 268435456;    // one file, by its header size
inline constexpr uint64_t MAX_BUNDLE_SIZE = 536870912;  // all files together

[[nodiscard]] std::expected<archive::Bundle, UpdateError> extract_bundle(std::string_view bytes);

}  // namespace dovek_updater::macos_archive
