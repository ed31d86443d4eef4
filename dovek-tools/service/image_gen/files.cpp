/*
 * Gives each image operation a private directory and a lock in it, reads and checks image bytes,
 * and puts finished images in place. A path is looked at without following links before it is
 * opened, and the reader repeats its checks on the open descriptor. Refused input comes back as
 * Invalid, a failed system call as Io and a lock that is not obtained as Busy. The functions share
 * no state; lock expects the directory that operation_dir returned.
 */
#include "dovek-tools/service/image_gen/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dovek-file-view/validate_image.h"
#include "dovek-tools/service/storage.h"
#include "fs/entry.h"
#include "fs/lock.h"

namespace dovek_tools::image_gen::files {

namespace {

Error invalid_file(std::string message) { return Error{Error::Invalid{std::move(message)}}; }
Error io(dovek_fs::io::IoError e) { return Error{Error::Io{std::move(e)}}; }

}  // namespace

std::expected<std::filesystem::path, Error> operation_dir(const std::filesystem::path& root, std::string_view id) {
  if (!storage::is_canonical_id(id)) return std::unexpected(invalid_file("Expected a canonical image operation UUID"));
  // Goes from the root up through its ancestors, as a link anywhere on the way would move the
  // state elsewhere. A part that does not exist yet passes, since its failed status is skipped and
  // create_directories makes it below.
  for (std::filesystem::path p = root; !p.empty(); p = p.parent_path()) {
    if (auto st = dovek_fs::file::symlink_status(p); st && !S_ISDIR(st->st_mode))
      return std::unexpected(invalid_file("Image state must use real directories"));
    // The parent of "/" is "/" itself, so an absolute root would loop for ever without this; a
    // relative one such as a/b ends at the empty path.
    if (p == p.parent_path()) break;
  }
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(io(dovek_fs::io::IoError::from_errno(ec.value())));
  std::filesystem::path dir = root / std::string(id);
  // The result of the creation itself tells new from existing, so no earlier check can go stale.
  // Only a directory made here gets its mode set.
  if (auto made = dovek_fs::file::make_dir(dir); made) {
    if (auto owner_only = dovek_fs::file::set_mode(dir, 0700); !owner_only)
      return std::unexpected(io(owner_only.error()));
    return dir;
  } else if (made.error().raw_os_error() != EEXIST) {
    return std::unexpected(io(made.error()));
  }
  // EEXIST also comes from a file or a link of that name, so the type is checked without following
  // links.
  auto st = dovek_fs::file::symlink_status(dir);
  if (!st) return std::unexpected(io(st.error()));
  if (!S_ISDIR(st->st_mode)) return std::unexpected(invalid_file("Invalid image operation directory"));
  return dir;
}

std::expected<dovek_fs::file::Fd, Error> lock(const std::filesystem::path& operation_dir) {
  std::filesystem::path path = operation_dir / "lock";
  // A lock file that does not exist yet gives no status and passes; O_CREAT then makes it.
  if (auto st = dovek_fs::file::symlink_status(path); st && !S_ISREG(st->st_mode))
    return std::unexpected(invalid_file("Invalid image operation lock"));
  auto fd = dovek_fs::file::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return std::unexpected(io(std::move(fd.error())));
  if (auto locked = dovek_fs::lock::lock_fd(*fd, dovek_fs::lock::Kind::Exclusive, /*wait=*/false); !locked || !*locked)
    return std::unexpected(Error{Error::Busy{}});
  return std::move(*fd);
}

std::expected<std::string, Error> read(const std::filesystem::path& path, uint64_t limit) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return std::unexpected(io(st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(invalid_file("Expected a regular image file"));
  // Non-blocking, so a pipe put in the file's place cannot stall the open.
  auto fd = dovek_fs::file::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(io(std::move(fd.error())));
  // The name may point to another file since the first check, so type and size are taken again
  // from the descriptor that is read.
  auto opened = dovek_fs::file::status(*fd);
  if (!opened) return std::unexpected(io(std::move(opened.error())));
  if (!S_ISREG(opened->st_mode) || static_cast<uint64_t>(opened->st_size) > limit)
    return std::unexpected(invalid_file("Image file exceeds its byte limit"));
  // Read without waiting too: a kernel file that stat calls regular but that reads as a stream
  // (Linux's /proc/kmsg) would hold the read for ever.
  auto bytes = dovek_fs::file::read_at_most_now(*fd, limit + 1);
  if (!bytes && bytes.error().raw_os_error() == EAGAIN)
    return std::unexpected(invalid_file("Expected a regular image file"));
  if (!bytes) return std::unexpected(io(std::move(bytes.error())));
  // The read asked for limit + 1 bytes, so a file that grew after the size check is noticed: with
  // a limit of 10, an eleventh byte is refused instead of cut off.
  if (bytes->size() > limit) return std::unexpected(invalid_file("Image file exceeds its byte limit"));
  return std::move(*bytes);
}

std::expected<Decoded, Error> decode(std::string_view bytes, uint32_t max_side, uint64_t max_bytes) {
  bool png = bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  bool jpeg = bytes.starts_with("\xFF\xD8\xFF");
  // Bytes 4 to 7 hold the RIFF size and are not compared. The length test comes first because
  // substr(8, 4) throws on input shorter than 8 bytes.
  bool webp = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  if (!png && !jpeg && !webp) return std::unexpected(invalid_file("Expected PNG, JPEG or WebP image bytes"));
  auto decoded = dovek_file_view::decode_within(bytes, max_side, max_bytes);
  if (!decoded) return std::unexpected(invalid_file("Invalid or oversized image"));
  return Decoded{std::string(decoded->mime), decoded->width, decoded->height};
}

std::expected<void, Error> publish(const std::filesystem::path& output, std::string_view bytes) {
  if (output.empty() || output == output.root_path())
    return std::unexpected(invalid_file("Output has no parent directory"));
  std::filesystem::path parent = output.parent_path();
  // A bare name such as cat.png has an empty parent path, while the calls below need a directory
  // to open.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(io(dovek_fs::io::IoError::from_errno(ec.value())));

  // The temporary file is in the output's own directory so that the rename stays on one file
  // system. Its mode 0600 goes with it to the final name.
  auto made = dovek_fs::file::make_temp_file(parent, O_WRONLY, 0600);
  if (!made) return std::unexpected(io(std::move(made.error())));
  dovek_fs::file::Fd& fd = made->fd;
  const std::filesystem::path& temp = made->path;
  // Serves only the failures up to the rename; after that the temporary name is gone and the bytes
  // are at output, even when a later step reports an error.
  auto discard = [&](Error e) {
    (void)dovek_fs::file::remove_file(temp);
    return std::unexpected(std::move(e));
  };
  if (auto w = dovek_fs::file::write_all(fd.get(), bytes); !w) return discard(io(std::move(w.error())));
  // Contents are flushed before the rename, so that a crash cannot leave the final name on a
  // partly written file.
  if (auto synced = dovek_fs::file::full_sync(fd.get()); !synced) return discard(io(synced.error()));
  if (auto moved = dovek_fs::file::rename_no_replace(temp, output); !moved) return discard(io(moved.error()));
  if (auto closed = fd.close(); !closed) return std::unexpected(io(std::move(closed.error())));
  // The new name is an entry of the directory, which needs a flush of its own.
  auto dir = dovek_fs::file::open(parent, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(io(std::move(dir.error())));
  if (auto synced = dovek_fs::file::full_sync(dir->get()); !synced) return std::unexpected(io(synced.error()));
  return {};
}

}  // namespace dovek_tools::image_gen::files
