/*
 * Reads private files and opens folders only after looking at the path itself with lstat, so that
 * a link is seen as a link. A missing path is reported as none or false, a wrong file type as an
 * unsafe path, and other failures as errors. read_private_text builds on read_private_file and
 * adds a UTF-8 check, whose message comes from utf8_error_text.
 */
#include "memory/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "fs/atomic.h"
#include "fs/file.h"
#include "text/utf8.h"

namespace dovek_memory::files {

namespace {

using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

// lstat, with "not found" as none.
[[nodiscard]] std::expected<std::optional<struct stat>, MemoryError> own_status(const std::filesystem::path& path) {
  auto st = dovek_fs::file::symlink_status(path);
  if (st) return *st;
  if (st.error().kind() == ErrorKind::NotFound) return std::nullopt;
  return std::unexpected(MemoryError(st.error()));
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned: a negative char would shift to a negative index. 0xE9 gives
  // "e9".
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::expected<void, IoError> ensure_memory_root(const std::filesystem::path& state_root) {
  // The state root comes first because `memories` is created inside it; a failure here leaves the
  // second step untried.
  if (auto ok = dovek_fs::atomic::ensure_private_dir(state_root); !ok) return ok;
  return dovek_fs::atomic::ensure_private_dir(state_root / "memories");
}

std::expected<std::optional<std::string>, MemoryError> read_private_file(const std::filesystem::path& path,
                                                                         uint64_t limit) {
  auto st = own_status(path);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::nullopt;
  if (!S_ISREG((*st)->st_mode)) return std::unexpected(MemoryError::unsafe_path_error(path));
  // Permissions are tightened before the size check, so a file refused as too large has been made
  // private as well.
  if (auto ok = dovek_fs::atomic::ensure_private_file(path); !ok) return std::unexpected(MemoryError(ok.error()));
  if (static_cast<uint64_t>((*st)->st_size) > limit) return std::unexpected(MemoryError::EntryTooLarge{limit});
  // O_NOFOLLOW: a link swapped in after the status check is refused, not followed.
  auto fd = dovek_fs::file::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    // Removed by another process since the status call: as if it had never been there.
    if (fd.error().kind() == ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(MemoryError(fd.error()));
  }
  // One byte more than the limit tells a file that grew since the status call.
  auto bytes = dovek_fs::file::read_at_most(*fd, limit + 1);
  if (!bytes) return std::unexpected(MemoryError(bytes.error()));
  // With a limit of 8192, a file of exactly 8192 bytes passes, and an 8193rd byte gets it refused.
  if (bytes->size() > limit) return std::unexpected(MemoryError::EntryTooLarge{limit});
  return std::move(*bytes);
}

std::expected<std::optional<std::string>, MemoryError> read_private_text(const std::filesystem::path& path,
                                                                         uint64_t limit) {
  auto bytes = read_private_file(path, limit);
  // An error and a missing file both go back unchanged; only bytes actually read are checked.
  if (!bytes || !*bytes) return bytes;
  if (auto why = utf8_error_text(**bytes)) {
    return std::unexpected(MemoryError(IoError::custom(ErrorKind::InvalidData, *why)));
  }
  return bytes;
}

std::expected<std::optional<dovek_fs::file::DirReader>, MemoryError> open_dir_if_present(
    const std::filesystem::path& path) {
  auto st = own_status(path);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::nullopt;
  if (!S_ISDIR((*st)->st_mode)) return std::unexpected(MemoryError::unsafe_path_error(path));
  auto reader = dovek_fs::file::DirReader::open(path);
  if (!reader) return std::unexpected(MemoryError(reader.error()));
  return std::optional<dovek_fs::file::DirReader>(std::move(*reader));
}

// False means only that nothing is there. A link or a file at the path is an error, so a caller
// cannot take it for a missing folder.
std::expected<bool, MemoryError> dir_exists_checked(const std::filesystem::path& path) {
  auto st = own_status(path);
  if (!st) return std::unexpected(st.error());
  if (!*st) return false;
  if (!S_ISDIR((*st)->st_mode)) return std::unexpected(MemoryError::unsafe_path_error(path));
  return true;
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  // The common case, a valid file, is answered by the fast check; only a bad one is walked for
  // the position of its first fault.
  if (dovek_text::is_valid_utf8(bytes)) return std::nullopt;
  // The step is the decoded character's length, so `i` always stands at the start of a sequence
  // and can be reported as the position of the fault.
  for (size_t i = 0; i < bytes.size();) {
    auto d = dovek_text::decode(bytes, i);
    if (d.well_formed) {
      i += d.len;
      continue;
    }
    // A sequence cut off by the end of the input gets its own message without a length: "ab"
    // followed by a lone 0xC3 is incomplete from index 2.
    if (d.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    return "invalid utf-8 sequence of " + std::to_string(d.len) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

}  // namespace dovek_memory::files
