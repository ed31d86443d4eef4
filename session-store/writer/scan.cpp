/*
 * Collects the spool pointers of tool results saved from a byte offset to the transcript's end, in
 * file order and with duplicates kept. Read errors and invalid UTF-8 fail the whole call, while
 * blank or unparsable lines are skipped.
 */
#include "session-store/reader.h"
#include "session-store/writer.h"
#include "text/utf8.h"

namespace dovek_session_store::writer {

std::expected<std::vector<format::SpoolPointer>, StorageError> SessionWriter::spool_pointers_after(
    uint64_t offset) const {
  std::vector<format::SpoolPointer> out;
  // No open file gives an empty list, not an error.
  if (!file_) return out;
  auto fd = reader::open_transcript(path_);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto at = dovek_fs::file::seek(fd->get(), offset); !at) return std::unexpected(StorageError(at.error()));
  dovek_fs::file::LineReader lines(fd->get());
  std::string line;
  for (;;) {
    // A line that opens no record is not held, only checked.
    auto next = reader::next_line(lines, line);
    if (!next) return std::unexpected(std::move(next.error()));
    if (next->bytes == 0) return out;
    // A held line's text is checked here; for one not held the text is not available, so the utf8
    // result from next_line is used.
    if (next->held ? !dovek_text::is_valid_utf8(line) : !next->utf8) {
      return std::unexpected(StorageError(
          dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::InvalidData, "stream did not contain valid UTF-8")));
    }
    if (!next->held || dovek_text::trim_white_space(line).empty()) continue;
    auto parsed = format::read_line(line);
    if (!parsed) continue;
    if (const auto* result = parsed->item.get_if<format::ItemKind::ToolResult>(); result && result->spool) {
      out.push_back(*result->spool);
    }
  }
}

}  // namespace dovek_session_store::writer
