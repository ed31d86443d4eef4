/*
 * Opens a transcript once its header has been checked against the session and account.
 * open_session leaves the reader at the first record, and turn_ids builds on it to collect ids up
 * to the end of the file. open_snapshot reads the header line itself, because it must tell a
 * header that is still being written from a broken one, and then bounds the reader to a length
 * fixed at opening.
 */
#include "session-store/read/snapshot.h"

#include <algorithm>
#include <cstring>

namespace dovek_session_store::read::snapshot {

std::expected<OpenTranscript, ReadError> open_session(const std::filesystem::path& path, std::string_view session_id,
                                                      std::string_view account_id) {
  auto fd = open_transcript_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenTranscript t(std::move(*fd));
  std::string buffer;
  auto first = read_bounded_line(t.reader, buffer);
  if (!first) return std::unexpected(std::move(first.error()));
  // For an empty file there is no first line, and check_header reports the missing header.
  // open_snapshot returns nothing in that case.
  auto header = check_header(std::move(*first), session_id, account_id, path, "session account mismatch");
  if (!header) return std::unexpected(std::move(header.error()));
  return t;
}

std::expected<std::optional<SessionSnapshot>, ReadError> open_snapshot(const std::filesystem::path& path,
                                                                       std::string_view session_id,
                                                                       std::string_view account_id,
                                                                       std::optional<uint64_t> limit) {
  auto fd = open_transcript_file(path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto size = dovek_fs::file::file_size(fd->get());
  if (!size) return std::unexpected(ReadError(size.error()));
  // The smaller of the two wins: for a file of 1000 bytes, a limit of 400 gives 400 and a limit of
  // 5000 gives 1000.
  uint64_t len = limit && *size >= *limit ? *limit : *size;

  std::string line;
  // One byte more than the longest line is enough to tell an oversized header from one that just
  // fits.
  uint64_t cap = std::min<uint64_t>(len, kMaxLineBytes + 1);
  char chunk[8192];
  bool ended = false;
  while (!ended && line.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, cap - line.size()));
    auto n = dovek_fs::file::read_at(fd->get(), line.size(), chunk, want);
    if (!n) return std::unexpected(ReadError(n.error()));
    // The file can be shorter by now than the size measured above; without this the loop would not
    // end.
    if (*n == 0) break;
    const void* nl = std::memchr(chunk, '\n', *n);
    // The line feed is kept, so the line's size is also the offset of the first record.
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk) + 1 : *n;
    line.append(chunk, take);
    ended = nl != nullptr;
  }
  if (line.size() > kMaxLineBytes)
    return std::unexpected(ReadError::invalid_data("oversized or incomplete JSONL line"));
  // The size check has to come first, or an oversized header would pass for one still being
  // written.
  if (!ended) return std::nullopt;
  auto parsed = format::read_line(line);
  if (!parsed) return std::unexpected(ReadError(format::JsonError::from(parsed.error())));
  auto header = check_header(std::move(*parsed), session_id, account_id, path, "session account mismatch");
  if (!header) return std::unexpected(std::move(header.error()));
  uint64_t header_len = line.size();
  OpenTranscript t(std::move(*fd), len);
  // The header was read by position, not through this reader, so the reader has to be moved past
  // it.
  t.reader.seek(header_len);
  return SessionSnapshot{header_len, len, std::move(t)};
}

std::expected<std::set<std::string>, ReadError> turn_ids(const std::filesystem::path& path, std::string_view session_id,
                                                         std::string_view account_id) {
  auto t = open_session(path, session_id, account_id);
  if (!t) return std::unexpected(std::move(t.error()));
  std::set<std::string> out;
  std::string buffer;
  for (;;) {
    auto line = read_bounded_line(t->reader, buffer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return out;
    // Lines without a turn id are skipped, and the set drops repeats.
    if ((*line)->turn_id) out.insert(std::move(*(*line)->turn_id));
  }
}

}  // namespace dovek_session_store::read::snapshot
