#pragma once

// Images that an assistant reply links: markdown image syntax, plain links to image files, links
// to an HTML gallery page or to a zip bundle of screenshots. Each linked file inside the session
// workspace is snapshotted into the session's sidecars when the reply is recorded, so the
// transcript keeps showing it after the file changes or disappears.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/io_error.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::linked_images {

// What a scan needs of the session's writer.
struct ScanContext {
  std::filesystem::path transcript;  // the sidecars go beside it
  std::filesystem::path cwd;         // the session workspace; only files inside it are taken
  // The writer's spool root, <state root>/tool_outputs: nothing under its parent is taken.
  std::filesystem::path spool_dir;
};

// Limits of one scan, shared by all links of one reply in document order.
inline constexpr size_t kMaxEntries = 32;
inline constexpr uint64_t kMaxImages = 32;
inline constexpr uint64_t kMaxBytes = 20'971'520;
inline constexpr size_t kMaxDestinationBytes = 4096;
inline constexpr uint64_t kMaxGalleryBytes = 2'097'152;
inline constexpr uint64_t kMaxBundleBytes = 20'971'520;
inline constexpr size_t kMaxBundleEntries = 64;

// The linked images of `text` (CommonMark), at most 32, in link order. Never fails: a link that
// cannot be snapshotted gives an entry without image, a collection that cannot be taken whole
// one without items.
std::vector<format::LinkedImage> extract_linked_images(const ScanContext& ctx, std::string_view text);

// The local path that link destination `dest` names, resolved as a URL against the directory
// `base` ("workspace/" at its start is dropped); none for other schemes and remote hosts.
std::optional<std::filesystem::path> resolve_link_target(const std::filesystem::path& base, std::string_view dest);

// The path's extension, lower-cased, is png, jpg, jpeg, gif or webp.
bool has_image_extension(const std::filesystem::path& path);

// The canonical path of `path` when it lies inside the workspace, outside the state root and
// outside every ".velmora" directory; otherwise "Image is outside the session workspace".
[[nodiscard]] std::expected<std::filesystem::path, dovek_fs::io::IoError> resolve_workspace_image(
    const ScanContext& ctx, const std::filesystem::path& path);

// Snapshots the workspace image at `path`, read only when it is at most `ceiling` bytes.
[[nodiscard]] std::expected<format::PersistedImage, dovek_fs::io::IoError> snapshot_linked_file(
    const ScanContext& ctx, const std::filesystem::path& path, uint64_t ceiling);

// Snapshots image bytes that came from `source` (a file or an archive entry), named after its
// last component: "Unsupported image" when no image signature is recognised, "Invalid image"
// when they do not decode.
[[nodiscard]] std::expected<format::PersistedImage, dovek_fs::io::IoError> snapshot_image_file(
    const std::filesystem::path& transcript, const std::filesystem::path& source, std::string_view bytes);

}  // namespace dovek_session_store::linked_images
