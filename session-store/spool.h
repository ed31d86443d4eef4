#pragma once

// Tool outputs too large for a transcript line go to "tool_outputs/<session id>/<call id>.txt";
// the record keeps a head, a tail and a pointer to the file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/file.h"
#include "fs/io_error.h"
#include "session-store/format/storage_error.h"
#include "session-store/records/format/images.h"

namespace dovek_session_store::spool {

inline constexpr size_t kInlineLimit = 8192;  // kept inline up to this many bytes
inline constexpr size_t kWholeLimit = 12288;  // spooled but still repeated whole up to this
inline constexpr size_t kHeadBytes = 8192;
inline constexpr size_t kTailBytes = 4096;

struct SpooledResult {
  std::string inline_text;  // replaces the output in the record
  format::SpoolPointer pointer;
};

// A view for one call: the spool root and the session's id.
class SpoolWriter {
 public:
  SpoolWriter(const std::filesystem::path& root, std::string_view session_uuid)
      : root_(root), session_uuid_(session_uuid) {}

  // Nothing when the content is small enough to stay inline.
  [[nodiscard]] std::expected<std::optional<SpooledResult>, format::StorageError> maybe_spool(
      std::string_view call_id, std::string_view content) const;

 private:
  const std::filesystem::path& root_;
  std::string_view session_uuid_;
};

// The file a pointer names: `root` joined with the pointer's relative path of plain names.
[[nodiscard]] std::expected<std::filesystem::path, dovek_fs::io::IoError> resolve_spool_path(
    const format::SpoolPointer& pointer, const std::filesystem::path& root);

// Opens the spool file read-only after checking that it lies in the session's own spool
// directory (no link leads elsewhere), is a regular file and has its recorded size.
[[nodiscard]] std::expected<dovek_fs::file::Fd, dovek_fs::io::IoError> open_spool_file(
    const format::SpoolPointer& pointer, const std::filesystem::path& root, std::string_view session_id);

// Removes the file behind a pointer of this session; never fails, only logs.
void cleanup_spool_pointer(const std::filesystem::path& root, std::string_view session_id,
                           const format::SpoolPointer& pointer);

// Reports a removal: debug on success, nothing when already gone, a warning otherwise.
void log_removal(const std::filesystem::path& path, const std::expected<void, dovek_fs::io::IoError>& result,
                 std::string_view success_message, std::string_view failure_message);

// Removes the session's whole spool directory.
void remove_spool_dir(const std::filesystem::path& root, std::string_view session_id);

}  // namespace dovek_session_store::spool
