/*
 * Turns a path into text, a binary notice or one image page, choosing by the leading bytes and not
 * by the file name. read checks the file, opens it and reads a first window; image_type then
 * decides whether that window is the whole answer or the rest of an image must follow. No state is
 * kept between calls: each image page reads, hashes and decodes the file again, and the cursor's
 * digest ties the pages together.
 */
#include "dovek-file-view/read.h"

#include <sys/stat.h>

#include <cerrno>

#include "dovek-file-view/validate_image.h"
#include "formats/digest.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/utf8.h"

namespace dovek_file_view {

std::string ReadError::message() const {
  switch (kind) {
    case Kind::Io:
      return "The file could not be read";
    case Kind::NotRegularFile:
      return "That is not a regular file";
    case Kind::TooLarge:
      return "This image is too large to preview (maximum 20 MiB)";
    case Kind::Undecodable:
      return "This image could not be decoded";
    case Kind::Changed:
      return "This file changed; reload it to view the current image";
    case Kind::InvalidPage:
      return "Invalid image page";
  }
  return {};
}

namespace {

std::optional<std::string> image_type(std::string_view b) {
  if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test must come first, because
  // substr throws when its start lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

[[nodiscard]] ReadError io(dovek_fs::io::IoError e) { return ReadError{ReadError::Kind::Io, std::move(e)}; }
[[nodiscard]] ReadError fail(ReadError::Kind k) { return ReadError{k, std::nullopt}; }

}  // namespace

std::expected<FileView, ReadError> read(const std::filesystem::path& path, const std::optional<ImageCursor>& cursor) {
  // A system call would take the path only up to the NUL and so could reach a different file.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(io(dovek_fs::io::IoError::from_errno(EINVAL)));
  auto st = dovek_fs::file::status(path);
  if (!st) return std::unexpected(io(std::move(st.error())));
  if (!S_ISREG(st->st_mode)) return std::unexpected(fail(ReadError::Kind::NotRegularFile));
  auto fd = dovek_fs::file::open_read(path, {.follow_links = false});
  if (!fd) return std::unexpected(io(std::move(fd.error())));
  // The path may have come to name another file between the first status and the open, so the type
  // is checked again on the descriptor that is read.
  auto fst = dovek_fs::file::status(*fd);
  if (!fst) return std::unexpected(io(std::move(fst.error())));
  if (!S_ISREG(fst->st_mode)) return std::unexpected(fail(ReadError::Kind::NotRegularFile));
  // The descriptor stays non-blocking: a file that stat calls regular but that reads as a stream
  // (Linux's /proc/kmsg) has no end to wait for, and is refused as not regular.
  auto head = dovek_fs::file::read_at_most_now(*fd, kTextWindow + 1);
  if (!head && head.error().raw_os_error() == EAGAIN) return std::unexpected(fail(ReadError::Kind::NotRegularFile));
  if (!head) return std::unexpected(io(std::move(head.error())));
  FileView view;
  view.path = dovek_text::lossy_utf8(path.native());
  auto type = image_type(*head);
  if (!type) {
    // Only image pages have cursors, so a cursor for content that is no longer an image means the
    // file changed.
    if (cursor) return std::unexpected(fail(ReadError::Kind::Changed));
    // The read asked for one byte past the window: 524289 bytes mean there is more, while exactly
    // 524288 are a complete text.
    bool truncated = head->size() > kTextWindow;
    std::string kept = head->substr(0, kTextWindow);
    view.size = static_cast<uint64_t>(fst->st_size);
    // The length can be shorter than the window: when a two-byte character starts at its last
    // byte, 524287 bytes are kept.
    if (auto n = dovek_text::text_length(kept, truncated)) {
      kept.resize(*n);
      view.body = TextBody{std::move(kept), truncated};
    } else {
      view.body = BinaryBody{};
    }
    return view;
  }
  if (static_cast<uint64_t>(fst->st_size) > kImageLimit) return std::unexpected(fail(ReadError::Kind::TooLarge));
  // The head counts towards the limit, and one extra byte is requested so that a file that grew
  // after the status call still fails the size test below.
  auto rest = dovek_fs::file::read_at_most_now(*fd, kImageLimit + 1 - head->size());
  (void)fd->close();
  if (!rest && rest.error().raw_os_error() == EAGAIN) return std::unexpected(fail(ReadError::Kind::NotRegularFile));
  if (!rest) return std::unexpected(io(std::move(rest.error())));
  std::string bytes = std::move(*head) + *rest;
  if (bytes.size() > kImageLimit) return std::unexpected(fail(ReadError::Kind::TooLarge));
  std::string digest = dovek_formats::sha256_hex(bytes);
  // Compared before decoding, so a file replaced by a broken image is reported as changed, not as
  // undecodable.
  if (cursor && cursor->sha256 != digest) return std::unexpected(fail(ReadError::Kind::Changed));
  if (!validate_image(bytes)) return std::unexpected(fail(ReadError::Kind::Undecodable));
  uint64_t j = cursor ? cursor->offset : 0;
  if (j >= bytes.size()) return std::unexpected(fail(ReadError::Kind::InvalidPage));
  uint64_t k = std::min<uint64_t>(j + kImagePage, bytes.size());
  ImagePage page{bytes.substr(j, k - j), *type, digest, std::nullopt};
  // For an image of 1048576 bytes, offset 0 gives next offset 524288; the page at 524288 reaches
  // the end exactly and gives none.
  if (j + kImagePage < bytes.size()) page.next_offset = k;
  view.size = bytes.size();
  view.body = std::move(page);
  return view;
}

}  // namespace dovek_file_view
