#pragma once

// References from records to bytes kept outside the transcript line: image and document
// sidecars, linked images with their collections, and spooled tool output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "fs/io_error.h"

namespace dovek_session_store::format {

enum class ImageDetail : uint8_t { Low, High, Auto };

inline constexpr auto describe(dovek_formats::tag_t<ImageDetail>) {
  return dovek_formats::enumeration<ImageDetail>("ImageDetail", {"low", "high", "auto"});
}

// One attachment whose bytes lie in the sidecar directory beside the transcript.
struct PersistedImage {
  std::string mime;
  std::filesystem::path path;  // one file name: "<sha256>.<extension>"
  uint64_t byte_size = 0;
  std::string sha256;
  std::optional<ImageDetail> detail;
  std::optional<std::string> name;

  friend bool operator==(const PersistedImage&, const PersistedImage&) = default;
};

// A tool output too large to keep inline, spooled to a file of its own.
struct SpoolPointer {
  std::filesystem::path path;  // relative to the store's spool directory
  uint64_t head_bytes = 0;
  uint64_t tail_bytes = 0;
  uint64_t total_bytes = 0;

  friend bool operator==(const SpoolPointer&, const SpoolPointer&) = default;
};

enum class ImageCollectionKind : uint8_t { Gallery, Bundle };

inline constexpr auto describe(dovek_formats::tag_t<ImageCollectionKind>) {
  return dovek_formats::enumeration<ImageCollectionKind>("ImageCollectionKind", {"gallery", "bundle"});
}

struct CollectionItem {
  std::string caption;
  PersistedImage image;

  friend bool operator==(const CollectionItem&, const CollectionItem&) = default;
};

struct ImageCollection {
  ImageCollectionKind kind = ImageCollectionKind::Gallery;
  std::vector<CollectionItem> items;  // always written, [] when empty

  friend bool operator==(const ImageCollection&, const ImageCollection&) = default;
};

// An image that a record's text links.
struct LinkedImage {
  std::string href;
  std::optional<PersistedImage> image;  // written as null when none
  std::optional<ImageCollection> collection;

  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

// "Invalid image collection" (kind Other): an export refuses a collection or one of its items.
[[nodiscard]] dovek_fs::io::IoError invalid_collection_error();
// "Invalid screenshot collection" (kind InvalidData): an import refuses a screenshot collection.
[[nodiscard]] dovek_fs::io::IoError invalid_screenshot_error();

// Whether an export may hold the type: the four image types, exactly as written.
bool is_collection_image_mime(std::string_view mime);

// Builds the item list of an imported screenshot collection under its budgets.
struct ScreenshotCollection {
  // Admits one screenshot: it must fit the remaining bytes and count, which it then lowers;
  // the caption is cut to its first 256 characters. A refused screenshot is dropped and leaves
  // the budgets and the list as they were.
  [[nodiscard]] static std::expected<void, dovek_fs::io::IoError> validate(uint64_t& bytes_left, uint64_t& images_left,
                                                                           std::vector<CollectionItem>& items,
                                                                           PersistedImage image,
                                                                           std::string_view caption);
};

}  // namespace dovek_session_store::format

DOVEK_DECLARE_CODEC(dovek_session_store::format::PersistedImage);
DOVEK_DECLARE_CODEC(dovek_session_store::format::SpoolPointer);
DOVEK_DECLARE_CODEC(dovek_session_store::format::CollectionItem);
DOVEK_DECLARE_CODEC(dovek_session_store::format::ImageCollection);
DOVEK_DECLARE_CODEC(dovek_session_store::format::LinkedImage);
