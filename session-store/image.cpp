/*
 * Keeps attachment bytes in files named after their SHA-256, in a directory beside the transcript,
 * and reads them back. `snapshot_image` and `snapshot_document` check the content, then
 * `store_sidecar` writes the file or reuses a matching one and returns the reference to record.
 * `read_image` takes such a reference and checks it again from the start, since both the record
 * and the disk may have changed. Storing and reading agree on a file only through `sidecar_dir`,
 * `persisted_extension` and the digest.
 */
#include "session-store/image.h"
#include "formats/digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/attachment.h"
#include "session-store/image_sniff.h"

namespace dovek_session_store::image {

using dovek_formats::sha256_hex;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

[[nodiscard]] std::unexpected<IoError> invalid(std::string message) {
  return std::unexpected(IoError::custom(ErrorKind::InvalidData, std::move(message)));
}

[[nodiscard]] IoError from_error_code(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The path's only component when it is one plain name: no root, no "." or "..", no separator
// between two names.
std::optional<std::string> single_component(const std::filesystem::path& p) {
  auto parts = dovek_fs::path::components(p);
  if (parts.size() != 1 || parts[0] == "/" || parts[0] == "." || parts[0] == "..") return std::nullopt;
  return parts[0];
}

}  // namespace

std::filesystem::path sidecar_dir(const std::filesystem::path& transcript) {
  std::filesystem::path dir = transcript;
  // Only the last extension is replaced: `a/s.1.jsonl` gives `a/s.1.images`.
  dir.replace_extension("images");
  return dir;
}

// The extension is part of the stored file name and `read_image` derives it again from the type,
// so changing a mapping makes sidecars already stored under the old one unreadable.
std::expected<std::string_view, IoError> persisted_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  if (mime == "image/webp") return "webp";
  if (auto ext = attachment::document_extension(mime)) return *ext;
  return invalid("unsupported persisted attachment MIME type");
}

// An unsupported type would fall through to the text limit, so callers here first let
// `persisted_extension` refuse it.
uint64_t persisted_size_limit(std::string_view mime) {
  if (mime == "application/pdf") return attachment::kPdfSizeLimit;
  if (attachment::is_image_mime(mime)) return attachment::kImageSizeLimit;
  return attachment::kTextSizeLimit;
}

std::expected<std::string, IoError> read_exact_regular_file(const std::filesystem::path& path, uint64_t expected_size,
                                                            uint64_t ceiling) {
  auto st = dovek_fs::file::symlink_status(path);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return invalid("image pointer does not name a regular file");

  // No-follow refuses a link swapped in since the check; non-blocking keeps a swapped-in pipe
  // from hanging the open.
  auto fd = dovek_fs::file::open_read(path, {.follow_links = false});
  if (!fd) return std::unexpected(fd.error());

  auto opened = dovek_fs::file::status(*fd);
  if (!opened) return std::unexpected(opened.error());
  // Checks the opened descriptor, because the path may have come to name another file since the
  // first look. The ceiling applies to the expected size: with 100 expected and a ceiling of 80, a
  // file of exactly 100 bytes is still refused.
  if (!S_ISREG(opened->st_mode) || static_cast<uint64_t>(opened->st_size) != expected_size || expected_size > ceiling) {
    return invalid("image sidecar file metadata does not match pointer");
  }

  // One byte past the expected size is enough to see that the file grew.
  auto bytes = dovek_fs::file::read_at_most(*fd, expected_size + 1);
  if (!bytes) return bytes;
  // With 10 bytes expected, up to 11 are read: getting 11 means the file grew, and 9 that it
  // shrank.
  if (bytes->size() != expected_size) return invalid("image sidecar size changed while reading");
  // A file that grew after its end was reached is caught by its size now.
  auto after = dovek_fs::file::status(*fd);
  if (!after) return std::unexpected(after.error());
  if (static_cast<uint64_t>(after->st_size) != expected_size)
    return invalid("image sidecar size changed while reading");
  return bytes;
}

std::expected<format::PersistedImage, IoError> store_sidecar(const std::filesystem::path& transcript,
                                                             std::string_view bytes, std::string_view mime) {
  auto ext = persisted_extension(mime);
  if (!ext) return std::unexpected(ext.error());
  if (bytes.size() > persisted_size_limit(mime)) return invalid("image exceeds persisted image size limit");

  std::string digest = sha256_hex(bytes);
  std::string name = digest + "." + std::string(*ext);

  std::filesystem::path dir = sidecar_dir(transcript);
  auto parent = dovek_fs::path::parent(dir);
  if (!parent) return invalid("image sidecar directory has no parent");
  // For a bare name such as `s.jsonl` the parent is empty and there is nothing to create.
  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return std::unexpected(from_error_code(ec));
  }
  if (auto ok = dovek_fs::atomic::ensure_private_dir(dir); !ok) return std::unexpected(ok.error());

  std::filesystem::path file = dir / name;
  // The status is that of the name itself, so a link standing there counts as existing and is
  // refused below as not a regular file.
  auto st = dovek_fs::file::symlink_status(file);
  if (!st) {
    // Only ENOENT shows that the name is free. Any other error leaves that unknown, so nothing is
    // written.
    if (st.error().raw_os_error() != ENOENT) return std::unexpected(st.error());
    // A directory sync that failed after the rename still fails the snapshot.
    if (auto written = dovek_fs::atomic::atomic_write_private_detailed(file, bytes); !written) {
      return std::unexpected(written.error().error);
    }
  } else {
    if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != bytes.size()) {
      return invalid("existing image sidecar is not the expected file");
    }
    // The name only claims the content. Reading and hashing the file again keeps a damaged one of
    // the right size from being reused.
    auto existing = read_exact_regular_file(file, bytes.size(), persisted_size_limit(mime));
    if (!existing) return std::unexpected(existing.error());
    if (sha256_hex(*existing) != digest) return invalid("existing image sidecar digest mismatch");
  }
  // The reference holds the bare file name and no directory, so it stays valid when the transcript
  // and its sidecars move together.
  return format::PersistedImage{.mime = std::string(mime),
                                .path = name,
                                .byte_size = bytes.size(),
                                .sha256 = std::move(digest),
                                .detail = std::nullopt,
                                .name = std::nullopt};
}

std::expected<format::PersistedImage, IoError> snapshot_image(const std::filesystem::path& transcript,
                                                              std::string_view bytes, std::string_view mime,
                                                              std::optional<format::ImageDetail> detail) {
  // Runs before anything is stored, so mismatched bytes leave no file behind.
  if (image_sniff::sniff_image_mime(bytes) != mime) return invalid("image bytes do not match declared MIME type");
  auto stored = store_sidecar(transcript, bytes, mime);
  // The detail lives only in the reference; the same image stored with two different details
  // shares one file.
  if (stored) stored->detail = detail;
  return stored;
}

std::expected<format::PersistedImage, IoError> snapshot_document(const std::filesystem::path& transcript,
                                                                 std::string_view bytes, std::string_view mime,
                                                                 std::string name) {
  if (auto problem = attachment::document_problem(mime, bytes)) return invalid(std::string(*problem));
  auto stored = store_sidecar(transcript, bytes, mime);
  // The given name never reaches the file system, where the file is named by its digest.
  if (stored) stored->name = std::move(name);
  return stored;
}

void cleanup_for_session(const std::filesystem::path& transcript) {
  std::filesystem::path dir = sidecar_dir(transcript);
  auto removed = dovek_fs::file::remove_dir_all(dir);
  // A session that stored no attachment has no directory, so ENOENT is an ordinary outcome.
  if (!removed && removed.error().raw_os_error() != ENOENT) {
    dovek_log::warn("dovek_session_store::image", "failed to remove session image sidecars",
                    {{"dir", dovek_fs::path::path_to_text(dir)}, {"error", removed.error().message()}});
  }
}

std::expected<std::string, IoError> read_image(const std::filesystem::path& transcript,
                                               const format::PersistedImage& image, uint64_t limit) {
  auto ext = persisted_extension(image.mime);
  if (!ext) return std::unexpected(ext.error());

  auto name = single_component(image.path);
  // A path like `../x.png` has two components and stops here, before it is joined to any
  // directory.
  if (!name) return invalid("image pointer path must be one relative component");

  // Tests the size the reference claims, before touching the disk. The real size is held to that
  // claim when the file is read, so both limits then cover the bytes as well.
  if (image.byte_size > limit || image.byte_size > persisted_size_limit(image.mime)) {
    return invalid("image sidecar exceeds provider size limit");
  }
  // Ties the path, digest and type together: for `image/jpeg` the name must be the digest followed
  // by `.jpg`, so altering one of the three alone is noticed.
  if (*name != image.sha256 + "." + std::string(*ext)) return invalid("image sidecar filename does not match metadata");
  if (!is_sha256_text(image.sha256)) return invalid("image sidecar digest is not valid sha256");

  std::filesystem::path dir = sidecar_dir(transcript);
  auto st = dovek_fs::file::symlink_status(dir);
  if (!st) return std::unexpected(st.error());
  // A symbolic link to a directory fails this test too, as its status is not followed.
  if (!S_ISDIR(st->st_mode)) return invalid("image sidecar root is not a regular directory");

  std::error_code ec;
  std::filesystem::path canonical_dir = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  std::filesystem::path file = dir / *name;
  auto parent = dovek_fs::path::parent(file);
  if (!parent) return invalid("image pointer has no parent");
  std::filesystem::path canonical_parent = std::filesystem::canonical(*parent, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  // Both sides are resolved, so a transcript reached through a linked parent directory still
  // compares equal.
  if (!dovek_fs::path::same_components(canonical_parent, canonical_dir)) {
    return invalid("image pointer escapes its sidecar directory");
  }

  auto bytes = read_exact_regular_file(file, image.byte_size, limit);
  if (!bytes) return bytes;

  // Byte-for-byte: a digest stored in upper case never matches.
  if (sha256_hex(*bytes) != image.sha256) return invalid("image sidecar digest mismatch");

  // An image must show the signature of its declared type. Other types go through the same check
  // as when they were stored, where a returned value means a problem.
  bool matches = attachment::is_image_mime(image.mime) ? image_sniff::sniff_image_mime(*bytes) == image.mime
                                                       : !attachment::document_problem(image.mime, *bytes);
  if (!matches) return invalid("attachment sidecar MIME does not match its bytes");
  return bytes;
}

std::expected<std::string, IoError> read_collection_item(const std::filesystem::path& transcript,
                                                         const format::CollectionItem& item, uint64_t& budget_left) {
  if (!format::is_collection_image_mime(item.image.mime)) return std::unexpected(format::invalid_collection_error());
  // The remaining budget serves as the read limit, so an item larger than it fails before its file
  // is opened and leaves the budget unchanged.
  auto bytes = read_image(transcript, item.image, budget_left);
  if (!bytes) return bytes;
  // With 100 left, an item of 30 leaves 70, and one of 80 is then refused. `read_image` has
  // already held the size to the budget; `std::min` keeps the unsigned subtraction from wrapping
  // by itself.
  budget_left -= std::min(budget_left, item.image.byte_size);
  return bytes;
}

}  // namespace dovek_session_store::image
