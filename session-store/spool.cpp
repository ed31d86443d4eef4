/*
 * Moves large tool outputs into files of their own and later opens or removes them through the
 * pointer kept in the record. Writing goes by size: small content is left alone, larger content is
 * saved and then repeated whole or as head and tail. Opening and cleanup both pass through
 * checked_location, which ties a pointer to one session's directory before the file is touched.
 * Removals report through log_removal, so a file that is already gone makes no noise.
 */
#include "session-store/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "formats/record.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_session_store::spool {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

constexpr std::string_view kTarget = "dovek_session_store::spool";

[[nodiscard]] IoError invalid_input(std::string message) {
  return IoError::custom(ErrorKind::InvalidInput, std::move(message));
}

// The pointer must name a file directly in this session's directory: "<session id>/<name>".
[[nodiscard]] std::expected<void, IoError> check_session(const format::SpoolPointer& pointer,
                                                         std::string_view session_id) {
  // Whole components are compared, not a text prefix, so "sess-10/c.txt" does not pass for session
  // "sess-1".
  auto comps = dovek_fs::path::components(pointer.path);
  if (comps.size() != 2 || comps[0] != session_id) {
    return std::unexpected(invalid_input("spool pointer is outside the session's spool directory"));
  }
  return {};
}

[[nodiscard]] std::expected<std::filesystem::path, IoError> canonical_path(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return c;
}

// The resolved file, once its directory is known to be the session's own (links resolved).
[[nodiscard]] std::expected<std::filesystem::path, IoError> checked_location(const format::SpoolPointer& pointer,
                                                                             const std::filesystem::path& root,
                                                                             std::string_view session_id) {
  // The checks on the pointer's text come first, so a malformed pointer is refused before any path
  // is looked up on disk.
  auto resolved = resolve_spool_path(pointer, root);
  if (!resolved) return resolved;
  if (auto r = check_session(pointer, session_id); !r) return std::unexpected(r.error());
  auto canon_root = canonical_path(root);
  if (!canon_root) return std::unexpected(canon_root.error());
  // Only the parent directory is resolved. A link in the file's own place is not followed here and
  // is left to the check in open_spool_file.
  auto parent = dovek_fs::path::parent(*resolved);
  if (!parent) return std::unexpected(invalid_input("spool pointer has no parent directory"));
  // Canonicalizing needs an existing directory, so a missing session folder surfaces here as an
  // error, which cleanup accepts when its kind is NotFound.
  auto canon_parent = canonical_path(*parent);
  if (!canon_parent) return std::unexpected(canon_parent.error());
  // Both sides are canonical, so the root may itself be a link. What fails is a session folder
  // that leads out of the resolved root.
  if (!dovek_fs::path::starts_with_components(*canon_parent, *canon_root)) {
    return std::unexpected(invalid_input("spool pointer parent escapes tool outputs root"));
  }
  // Lying inside the root is not enough: a "sess-1" folder linked to "sess-2" passes the test
  // above but does not resolve to the session's own place.
  if (!dovek_fs::path::same_components(*canon_parent, *canon_root / std::string(session_id))) {
    return std::unexpected(invalid_input("spool pointer is outside the session's spool directory"));
  }
  return resolved;
}

}  // namespace

// Content of up to 8192 bytes gives nullopt and no file. Up to 12288 bytes it is written to a file
// and also repeated whole, and beyond that the inline text has only a head, a marker and a tail.
std::expected<std::optional<SpooledResult>, format::StorageError> SpoolWriter::maybe_spool(
    std::string_view call_id, std::string_view content) const {
  size_t len = content.size();
  if (len <= kInlineLimit) return std::nullopt;
  // Both ids become path components, so they are validated before a path is built from them. Small
  // content has returned by now, so a bad id goes unreported for it.
  if (auto r = dovek_fs::path::validate_path_component(call_id, "call_id"); !r) return std::unexpected(r.error());
  if (auto r = dovek_fs::path::validate_path_component(session_uuid_, "session_uuid"); !r) {
    return std::unexpected(r.error());
  }
  std::filesystem::path dir = root_ / std::string(session_uuid_);
  auto root_parent = dovek_fs::path::parent(root_);
  // The base passed on is the root's parent, so that the root lies among the folders below it. A
  // root of one relative component, such as "tool_outputs", has an empty parent and serves as its
  // own base.
  auto made = root_parent && !root_parent->empty() ? dovek_fs::atomic::create_private_dirs(*root_parent, dir)
                                                   : dovek_fs::atomic::create_private_dirs(root_, dir);
  if (!made) {
    // A spool root reached through a link (a store moved elsewhere) is not owner-only of its own:
    // the folders are then made through it, plainly.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // When the plain attempt fails as well, the caller gets the error of the first attempt, not
    // this one.
    if (ec) return std::unexpected(made.error());
  }
  std::string file_name = std::string(call_id) + ".txt";
  std::filesystem::path file = dir / file_name;
  // The write comes before the pointer is built, so a returned pointer names a file that was
  // already stored. The name depends only on the session and call ids, so spooling the same call
  // again replaces the content.
  if (auto w = dovek_fs::atomic::atomic_write_private_detailed(file, content); !w) {
    return std::unexpected(w.error().error);
  }
  // JSON quoting escapes quotes and line breaks in the path, which keeps the note on a single
  // line.
  auto quoted = dovek_formats::try_to_json(file);
  if (!quoted) return std::unexpected(format::JsonError::from(quoted.error()));

  SpooledResult out;
  out.inline_text = "Full tool result: " + *quoted + "\n";
  if (len <= kWholeLimit) {
    out.inline_text += content;
    // A head equal to the total with a tail of 0 says that the inline text repeats the whole
    // content.
    out.pointer.head_bytes = len;
    out.pointer.tail_bytes = 0;
  } else {
    // The head cut moves down and the tail cut moves up to a character boundary, so neither part
    // splits a character or exceeds its limit. They cannot overlap, as len is above 8192 + 4096:
    // at 12289 bytes of ASCII the head ends at 8192 and the tail starts at 8193.
    size_t head_end = dovek_text::floor_char_boundary(content, kHeadBytes);
    size_t tail_start = dovek_text::ceil_char_boundary(content, len - kTailBytes);
    out.inline_text += content.substr(0, head_end);
    out.inline_text += "\n[spool: " + std::to_string(len) + " bytes total \u2014 full body at " + file.native() + "]\n";
    out.inline_text += content.substr(tail_start);
    out.pointer.head_bytes = head_end;
    out.pointer.tail_bytes = len - tail_start;
  }
  // The stored path is relative to the root, so the pointer still resolves when the root is given
  // at another location.
  out.pointer.path = std::filesystem::path(std::string(session_uuid_)) / file_name;
  out.pointer.total_bytes = len;
  return out;
}

std::expected<std::filesystem::path, IoError> resolve_spool_path(const format::SpoolPointer& pointer,
                                                                 const std::filesystem::path& root) {
  const std::string& p = pointer.path.native();
  // Joining with an absolute path would discard root altogether, so such a path has to be refused
  // before the join below.
  if (!p.empty() && p[0] == '/') return std::unexpected(invalid_input("spool pointer path must be relative"));
  for (const std::string& c : dovek_fs::path::components(pointer.path)) {
    if (c == ".") return std::unexpected(invalid_input("spool pointer path component not allowed: CurDir"));
    if (c == "..") return std::unexpected(invalid_input("spool pointer path component not allowed: ParentDir"));
  }
  return root / pointer.path;
}

std::expected<dovek_fs::file::Fd, IoError> open_spool_file(const format::SpoolPointer& pointer,
                                                           const std::filesystem::path& root,
                                                           std::string_view session_id) {
  auto resolved = checked_location(pointer, root, session_id);
  if (!resolved) return std::unexpected(resolved.error());
  // This looks at the entry itself, not at a link's target, so a link to a regular file is
  // refused.
  auto linked = dovek_fs::file::symlink_status(*resolved);
  if (!linked) return std::unexpected(linked.error());
  if (!S_ISREG(linked->st_mode)) return std::unexpected(invalid_input("spool pointer does not name a regular file"));
  // The entry may change after the check above. O_NOFOLLOW fails on a link that has taken its
  // place, and O_NONBLOCK avoids waiting on a FIFO.
  auto fd = dovek_fs::file::open(*resolved, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  // The type is tested again on the open descriptor, because only that describes the file that
  // will be read. The size must equal total_bytes exactly.
  auto st = dovek_fs::file::status(*fd);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != pointer.total_bytes) {
    return std::unexpected(invalid_input("spool file is not regular or does not match its recorded size"));
  }
  return fd;
}

void cleanup_spool_pointer(const std::filesystem::path& root, std::string_view session_id,
                           const format::SpoolPointer& pointer) {
  // Uses the same location checks as opening, so a pointer into another session's folder is logged
  // and its file kept. File type and size are not compared here.
  auto resolved = checked_location(pointer, root, session_id);
  if (!resolved) {
    // A directory that is already gone leaves nothing to remove.
    if (resolved.error().kind() == ErrorKind::NotFound) return;
    dovek_log::warn(kTarget, "spool cleanup: rejected pointer path",
                    {{"pointer", dovek_fs::path::path_to_text(pointer.path)}, {"error", resolved.error().message()}});
    return;
  }
  log_removal(*resolved, dovek_fs::file::remove_file(*resolved), "removed spool file",
              "spool cleanup: failed to remove file");
}

void log_removal(const std::filesystem::path& path, const std::expected<void, IoError>& result,
                 std::string_view success_message, std::string_view failure_message) {
  std::string shown = dovek_fs::path::path_to_text(path);
  if (result) {
    dovek_log::debug(kTarget, success_message, {{"path", shown}});
  } else if (result.error().kind() != ErrorKind::NotFound) {
    dovek_log::warn(kTarget, failure_message, {{"path", shown}, {"error", result.error().message()}});
  }
}

void remove_spool_dir(const std::filesystem::path& root, std::string_view session_id) {
  std::filesystem::path dir = root / std::string(session_id);
  // An empty id would make dir the root itself, and ".." would make it the root's parent, so
  // validation must come before the recursive removal. dir is built earlier only to be shown in
  // the log.
  if (auto valid = dovek_fs::path::validate_path_component(session_id, "session_id"); !valid) {
    log_removal(dir, std::unexpected(valid.error()), "removed spool dir", "retention: failed to remove spool dir");
    return;
  }
  log_removal(dir, dovek_fs::file::remove_dir_all(dir), "removed spool dir", "retention: failed to remove spool dir");
}

}  // namespace dovek_session_store::spool
