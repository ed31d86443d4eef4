/*
 * Takes a caller from a session id to an open transcript whose first line has been checked.
 * open_owned_session runs the whole path: it vets the ids, resolves the file, opens it through
 * open_transcript_file, reads the header with read_bounded_line and passes it to check_header. A
 * failing step returns its error at once, and later steps rely on what earlier ones established.
 * The caller's buffer is reused for each line, so its content lasts only until the next read.
 */
#include "session-store/read.h"

#include <sys/stat.h>

#include "config/paths.h"
#include "fs/entry.h"
#include "session-store/index.h"
#include "session-store/overlay.h"

namespace dovek_session_store::read {

namespace {

using dovek_fs::io::IoError;

// Accepts exactly 36 characters with hyphens at positions 8, 13, 18 and 23. Uppercase digits are
// refused, and the version digit is not looked at.
bool lowercase_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::expected<LineRead, ReadError> read_line(dovek_fs::buffered::BufferedReader& r, std::string& buffer) {
  // One byte over the limit tells an oversized line from one that fills it exactly.
  auto n = r.read_line(buffer, kMaxLineBytes + 1);
  if (!n) return std::unexpected(ReadError(n.error()));
  // A line of 8,388,608 bytes with its line feed passes; one byte more is refused. After that the
  // reader may stand inside the line, so a further read need not begin at a line start.
  if (*n > kMaxLineBytes) return std::unexpected(ReadError::invalid_data("oversized or incomplete JSONL line"));
  // Must come before the last line, since back() on an empty string is undefined.
  if (*n == 0) return LineRead::End;
  return buffer.back() == '\n' ? LineRead::Complete : LineRead::Incomplete;
}

std::expected<std::optional<format::SessionLine>, ReadError> read_bounded_line(dovek_fs::buffered::BufferedReader& r,
                                                                               std::string& buffer) {
  auto raw = read_line(r, buffer);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The end is a success without a value, which lets callers tell it from a damaged line.
  if (*raw == LineRead::End) return std::nullopt;
  if (*raw == LineRead::Incomplete)
    return std::unexpected(ReadError::invalid_data("oversized or incomplete JSONL line"));
  auto line = format::read_line(buffer);
  if (!line) return std::unexpected(ReadError(format::JsonError::from(line.error())));
  return std::move(*line);
}

std::expected<format::SessionMeta, ReadError> check_header(std::optional<format::SessionLine> line,
                                                           std::string_view session_id, std::string_view account_id,
                                                           const std::filesystem::path& transcript,
                                                           std::string_view account_mismatch) {
  if (!line) return std::unexpected(ReadError::invalid_data("missing session header"));
  const auto* meta = line->item.get_if<format::ItemKind::Meta>();
  if (meta == nullptr) return std::unexpected(ReadError::invalid_data("missing session header"));
  if (meta->id != session_id) return std::unexpected(ReadError::invalid_data("session identity mismatch"));
  if (!overlay::session_belongs_to(*meta, transcript, account_id)) {
    return std::unexpected(ReadError::invalid_data(std::string(account_mismatch)));
  }
  return std::move(*meta);
}

std::expected<dovek_fs::file::Fd, ReadError> open_transcript_file(const std::filesystem::path& path,
                                                                  dovek_fs::file::OpenOptions options) {
  auto fd = dovek_fs::file::open_read(path, options);
  if (!fd) return std::unexpected(ReadError(fd.error()));
  // The type is taken from the open descriptor, so it describes the very file that will be read,
  // whatever happens to the path meanwhile.
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(ReadError(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(ReadError::invalid_data("invalid session file"));
  return std::move(*fd);
}

std::expected<OwnedSession, ReadError> open_owned_session(const std::filesystem::path& root,
                                                          std::string_view account_id, std::string_view session_id,
                                                          std::string& buffer) {
  // Checked before any path is resolved, so resolve_prefix gets a full id here and not a shorter
  // prefix.
  if (account_id.empty() || account_id.size() > 4096 || !lowercase_uuid(session_id)) {
    return std::unexpected(ReadError::invalid_data("invalid session identity"));
  }
  auto paths = dovek_config::paths::Paths::from_root(root);
  if (!paths) return std::unexpected(ReadError::invalid_data("invalid session root"));
  auto path = index::resolve_prefix(*paths, session_id);
  if (!path) return std::unexpected(ReadError(std::move(path.error())));
  auto st = dovek_fs::file::symlink_status(*path);
  if (!st) return std::unexpected(ReadError(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(ReadError::invalid_data("invalid session file"));
  // Not following a link closes the gap between the check and the open.
  auto fd = open_transcript_file(*path, {.follow_links = false});
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenTranscript t(std::move(*fd));
  auto first = read_bounded_line(t.reader, buffer);
  if (!first) return std::unexpected(std::move(first.error()));
  // Both mismatches get the same text here, so the error does not tell a session of another
  // account from a wrong id.
  auto header = check_header(std::move(*first), session_id, account_id, *path, "session identity mismatch");
  if (!header) return std::unexpected(std::move(header.error()));
  return OwnedSession{std::move(*path), std::move(*header), std::move(t)};
}

}  // namespace dovek_session_store::read
