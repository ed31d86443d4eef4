#pragma once

// Canvas records: the metadata file of a visual's folder, the events of a preview server, the
// NORV commands composed for a visual, and the folder name a new visual gets.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"
#include "fs/io_error.h"

namespace dovek_tools::canvas {

inline constexpr std::string_view kUnsupportedMetadata = "This folder does not contain supported Canvas metadata.";
inline constexpr std::string_view kCouldNotStart =
    "NORV Canvas could not start. Check that NORV supports Canvas and source dependencies are installed.";
inline constexpr std::string_view kForeignIdentity = "This Canvas identity belongs to another source folder.";

// What the metadata and command helpers refuse with; the tool maps it onto its own error.
struct CanvasRecordError {
  std::string message;
};

enum class CanvasFormat : uint8_t { Explainer, Canvas, Note };

// canvas.json
struct Metadata {
  uint32_t version = 0;
  std::string id;
  std::string title;
  std::optional<CanvasFormat> format;
  std::optional<std::string> project;
  std::optional<std::string> chat;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Version 1 without a format or 2 with one, 32 hex digits of id, and a title that is not blank,
// at most 160 characters and free of control characters.
bool is_supported(const Metadata& m);

// What the canvas code knows of a visual once its metadata checked out.
struct VisualMetadata {
  std::string id;
  std::string title;
  std::optional<CanvasFormat> format;
  std::optional<std::string> project;
  std::optional<std::string> chat;
  std::filesystem::path folder;
};
// Decodes and checks canvas.json's text; every failure is kUnsupportedMetadata.
[[nodiscard]] std::expected<VisualMetadata, CanvasRecordError> read_metadata(std::string_view text,
                                                                             const std::filesystem::path& folder);

// One message of a running preview server.
struct PreviewEvent {
  enum class Kind : uint8_t { Listening, Rebuilding, Ready, BuildFailed, Other };
  uint32_t version = 0;
  Kind kind = Kind::Other;
  std::string event;    // the kind as sent
  std::string id, url;  // Listening only
};
// Any reading failure is the reader's message.
[[nodiscard]] std::expected<PreviewEvent, std::string> read_preview_event(std::string_view text);

// The launcher's words quoted for a POSIX shell and joined by spaces: "exec <launcher> visualize
// <words...>". A word holding a NUL fails with kCouldNotStart.
[[nodiscard]] std::expected<std::string, CanvasRecordError> norv_visualize_line(std::string_view launcher,
                                                                                const std::vector<std::string>& words);
// A toolchain failure as the shell process error text the canvas reports.
[[nodiscard]] CanvasRecordError spawn_failed(std::string_view toolchain_error);

// The folder a new visual gets in `library_root`: lower-case ASCII letters and digits of the
// title joined by single "-" ("visual" when none are left), with "-" and a fresh UUID appended
// when that folder exists already.
std::string folder_name_for_title(std::string_view title, const std::filesystem::path& library_root);
// The same, failing when it cannot be found out whether that folder exists.
[[nodiscard]] std::expected<std::string, dovek_fs::io::IoError> checked_folder_name(
    std::string_view title, const std::filesystem::path& library_root);

// Gives a copied visual a new identity. Its canvas.json must be a regular file of supported
// metadata carrying `expected_id` (else kForeignIdentity); the file is read as a generic object,
// "id" set to a fresh UUID in 32 lower-case digits, and written sorted and indented through a
// temporary file and a rename. Returns the new id.
[[nodiscard]] std::expected<std::string, CanvasRecordError> rewrite_identity(const std::filesystem::path& folder,
                                                                             std::string_view expected_id);

}  // namespace dovek_tools::canvas

DOVEK_DECLARE_CODEC(dovek_tools::canvas::CanvasFormat);
DOVEK_DECLARE_CODEC(dovek_tools::canvas::Metadata);
