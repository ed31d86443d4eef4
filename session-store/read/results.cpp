/*
 * Finds the single record of a call in a session transcript and returns one page of its text.
 * read_result checks the ids and the header, then scans the remaining lines to the end or the
 * limit, so that a second match is noticed. A match with a spool pointer goes through
 * spooled_page, which reads the session's spool file; otherwise the text in the record is used.
 * Both paths cut a window slightly larger than a page and hand it to page, which trims it to a
 * character boundary.
 */
#include "session-store/read/results.h"

#include <algorithm>
#include <system_error>

#include "fs/path.h"
#include "session-store/spool.h"
#include "text/utf8.h"

namespace dovek_session_store::read::results {

namespace {

using dovek_fs::io::IoError;

// A page reads up to three bytes past its end to find where the last character ends.
constexpr size_t kWindowBytes = kPageBytes + 3;

// Holds copies, because the line they come from is replaced on the next round of the scan. When
// spool is set, content is not what gets paged.
struct Match {
  std::string content;
  std::optional<format::SpoolPointer> spool;
  uint8_t hidden = 0;
};

// The length of the longest prefix of `s` that is valid UTF-8, and whether the only fault after
// it is a character cut short by the end of `s`.
std::pair<size_t, bool> valid_prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto d = dovek_text::decode(s, i);
    if (!d.well_formed) return {i, d.truncated};
    i += d.len;
  }
  return {i, false};
}

// `window` holds the bytes from `offset` on, at most kWindowBytes of them.
[[nodiscard]] std::expected<ResultPage, ReadError> page(std::string window, uint64_t offset, uint64_t total,
                                                        uint8_t hidden) {
  // A window that starts inside a character means a bad offset. With 3-byte characters, offset 1
  // lands on a continuation byte and is refused. An empty window, from an offset equal to the
  // total, passes.
  if (!window.empty() && dovek_text::is_continuation_byte(window.front()))
    return std::unexpected(ReadError::invalid_offset());
  auto [valid, cut_at_end] = valid_prefix(window);
  if (valid < window.size()) {
    // A cut character is harmless only if more content follows the window. If exactly 65539 bytes
    // remain, the window reaches the end of the content, so a cut there is an error in the data
    // itself.
    if (total - offset > kWindowBytes && cut_at_end) {
      window.resize(valid);
    } else {
      return std::unexpected(ReadError::invalid_data("invalid UTF-8"));
    }
  }
  // With 3-byte characters a full window has 65539 bytes, of which 65538 are valid. The floor of
  // 65536 then gives 65535, and the next page starts there.
  window.resize(dovek_text::floor_char_boundary(window, kPageBytes));
  size_t n = window.size();
  ResultPage out;
  out.total_bytes = total;
  if (offset + n < total) {
    out.next_offset = offset + n;
  } else {
    // The hidden line count describes the end of the result, so pages with a successor leave it at
    // zero.
    out.ui_hidden_suffix_lines = hidden;
  }
  out.content = std::move(window);
  return out;
}

[[nodiscard]] std::expected<std::filesystem::path, ReadError> resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(ReadError(IoError::from_errno(ec.value())));
  return c;
}

[[nodiscard]] std::expected<ResultPage, ReadError> spooled_page(const Match& m, const std::filesystem::path& spool_dir,
                                                                std::string_view session_id, std::string_view call_id,
                                                                uint64_t offset) {
  const format::SpoolPointer& pointer = *m.spool;
  // The ids were checked as path components in read_result. For call "big" the pointer must name
  // big.txt under the session's directory.
  std::filesystem::path own = std::filesystem::path(std::string(session_id)) / (std::string(call_id) + ".txt");
  if (!dovek_fs::path::same_components(pointer.path, own)) {
    return std::unexpected(ReadError::invalid_data("spool belongs to another session or call"));
  }
  // The root is resolved first, so links in the path to the spool directory are accepted. Only the
  // last step, from the root to the session directory, must not lead elsewhere.
  auto dir = resolved(spool_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto session_dir = resolved(*dir / std::string(session_id));
  if (!session_dir) return std::unexpected(std::move(session_dir.error()));
  if (*session_dir != *dir / std::string(session_id)) {
    return std::unexpected(ReadError::invalid_data("spool session directory is redirected"));
  }
  auto fd = spool::open_spool_file(pointer, spool_dir, session_id);
  if (!fd) return std::unexpected(ReadError(fd.error()));
  uint64_t total = pointer.total_bytes;
  // This must come before the subtraction below, which is unsigned and would wrap for an offset
  // beyond the total.
  if (offset > total) return std::unexpected(ReadError::invalid_offset());
  std::string window(static_cast<size_t>(std::min<uint64_t>(total - offset, kWindowBytes)), '\0');
  dovek_fs::buffered::BufferedReader r(fd->get(), offset);
  if (auto ok = r.read_exact(window.data(), window.size()); !ok) return std::unexpected(ReadError(ok.error()));
  return page(std::move(window), offset, total, m.hidden);
}

}  // namespace

std::expected<ResultPage, ReadError> read_result(const std::filesystem::path& transcript,
                                                 const std::filesystem::path& spool_dir, std::string_view session_id,
                                                 std::string_view account_id, std::string_view call_id, uint64_t offset,
                                                 std::optional<uint64_t> limit) {
  // Both ids later become parts of the spool path, so they are checked before any file is opened.
  if (auto ok = dovek_fs::path::validate_path_component(session_id, "session_id"); !ok) {
    return std::unexpected(ReadError(ok.error()));
  }
  if (auto ok = dovek_fs::path::validate_path_component(call_id, "call_id"); !ok) {
    return std::unexpected(ReadError(ok.error()));
  }
  auto fd = open_transcript_file(transcript);
  if (!fd) return std::unexpected(std::move(fd.error()));
  OpenTranscript t(std::move(*fd), limit.value_or(UINT64_MAX));
  std::string buffer;
  auto first = read_bounded_line(t.reader, buffer);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(ReadError::not_found());
  auto header = check_header(std::move(*first), session_id, account_id, transcript, "session account mismatch");
  if (!header) return std::unexpected(std::move(header.error()));

  std::optional<Match> found;
  // The loop does not stop at a match. The price of finding duplicates is that an unreadable line
  // after the match fails the whole read.
  for (;;) {
    auto line = read_bounded_line(t.reader, buffer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    const format::SessionItem& item = (*line)->item;
    std::optional<Match> m;
    if (const auto* r = item.get_if<format::ItemKind::ToolResult>()) {
      if (r->call_id == call_id) m = Match{r->content, r->spool, r->ui_hidden_suffix_lines};
    } else if (const auto* ext = item.get_if<format::ItemKind::External>()) {
      // Completed external tools share the id space with tool results: one record of each kind
      // with the same id counts as a repeat. They carry no hidden line count, hence the zero.
      const auto* done = std::get_if<format::Record::ToolCompleted>(&ext->event);
      if (done != nullptr && done->item_id == call_id) m = Match{done->output, done->spool, 0};
    }
    if (!m) continue;
    if (found) return std::unexpected(ReadError::invalid_data("ambiguous repeated call ID"));
    found = std::move(m);
  }
  if (!found) return std::unexpected(ReadError::not_found());
  if (found->spool) return spooled_page(*found, spool_dir, session_id, call_id, offset);
  uint64_t total = found->content.size();
  // An offset equal to the size is allowed and gives an empty last page. A larger one must be
  // refused here, since substr would throw.
  if (offset > total) return std::unexpected(ReadError::invalid_offset());
  std::string window = found->content.substr(static_cast<size_t>(offset), kWindowBytes);
  return page(std::move(window), offset, total, found->hidden);
}

}  // namespace dovek_session_store::read::results
