#pragma once

// Image and document sidecars: content-addressed files in the directory beside a transcript,
// read back only after proving they are the bytes a record's reference describes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/io_error.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::image {

// The transcript's path with its extension replaced by "images" (added when it has none).
std::filesystem::path sidecar_dir(const std::filesystem::path& transcript);

// The sidecar extension of a supported type ("image/jpeg" gives "jpg"); any other type is an
// InvalidData error "unsupported persisted attachment MIME type".
[[nodiscard]] std::expected<std::string_view, dovek_fs::io::IoError> persisted_extension(std::string_view mime);

// Largest sidecar the store keeps for the type: 50 MiB for PDF, 25 MiB for images, else 2 MiB.
uint64_t persisted_size_limit(std::string_view mime);

// Reads a regular file (a symbolic link is refused, also one swapped in after the check) that
// must hold exactly `expected_size` bytes, at most `ceiling`, and keep that size while it is read.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_exact_regular_file(
    const std::filesystem::path& path, uint64_t expected_size, uint64_t ceiling);

// Stores `bytes` as the owner-only sidecar "<sha256>.<extension>" beside the transcript, or
// verifies and reuses an identical one already there, and returns its reference (no name, no
// detail). Refuses unsupported types and bytes over the type's size limit.
[[nodiscard]] std::expected<format::PersistedImage, dovek_fs::io::IoError> store_sidecar(
    const std::filesystem::path& transcript, std::string_view bytes, std::string_view mime);

// An image whose signature must be of exactly the declared type, stored as a sidecar.
[[nodiscard]] std::expected<format::PersistedImage, dovek_fs::io::IoError> snapshot_image(
    const std::filesystem::path& transcript, std::string_view bytes, std::string_view mime,
    std::optional<format::ImageDetail> detail);

// A document that must pass attachment::document_problem (whose phrase is the error), stored as
// a sidecar under the name it came with.
[[nodiscard]] std::expected<format::PersistedImage, dovek_fs::io::IoError> snapshot_document(
    const std::filesystem::path& transcript, std::string_view bytes, std::string_view mime, std::string name);

// The bytes of the sidecar that `image` refers to, after checking the reference, the directory,
// the file, the digest and that the bytes are of the declared type; `limit` is the caller's own
// ceiling. Check failures are InvalidData errors; file-system errors come back unchanged.
// Changes nothing on disk.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_image(const std::filesystem::path& transcript,
                                                                           const format::PersistedImage& image,
                                                                           uint64_t limit);

// One item of an exported image collection: only the four image types are exported ("Invalid
// image collection" otherwise, nothing read). The read is bounded by `budget_left`, which is
// lowered by the item's size when it succeeds.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> read_collection_item(
    const std::filesystem::path& transcript, const format::CollectionItem& item, uint64_t& budget_left);

// Removes the session's sidecar directory. Never fails: a failure other than a missing directory
// is logged as a warning.
void cleanup_for_session(const std::filesystem::path& transcript);

}  // namespace dovek_session_store::image
