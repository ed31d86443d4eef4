#pragma once

// The media types the session store keeps as sidecars: which are images, which are documents
// with their file extensions, and when bytes are acceptable as a document of their type.

#include <cstdint>
#include <optional>
#include <string_view>

namespace dovek_session_store::attachment {

inline constexpr uint64_t kImageSizeLimit = 26'214'400;  // 25 MiB
inline constexpr uint64_t kPdfSizeLimit = 52'428'800;    // 50 MiB
inline constexpr uint64_t kTextSizeLimit = 2'097'152;    // 2 MiB

// "image/png", "image/jpeg", "image/gif" or "image/webp", byte for byte.
bool is_image_mime(std::string_view mime);

// The sidecar extension of a document type ("application/pdf" gives "pdf"); none for images and
// for every type the store does not keep.
std::optional<std::string_view> document_extension(std::string_view mime);

// The first reason why `bytes` are not an acceptable document of type `mime`, as a phrase without
// subject ("is not a valid PDF"); none when they are.
std::optional<std::string_view> document_problem(std::string_view mime, std::string_view bytes);

}  // namespace dovek_session_store::attachment
