/*
 * Checks the files of a package on disk: that a path is spelled exactly as stored, which files a
 * skill directory holds, and that an icon is a small static PNG. inventory first sends the skill
 * path through checked_path, then walks the directory and refuses links, special files, colliding
 * names and anything over the limits. Its running totals belong to the caller and carry over from
 * one call to the next. validate_icon reads a bounded number of bytes, checks the chunk structure
 * and only then lets the image library decode them.
 */
#include "velmora-plugins/package.h"

#include <zlib.h>

#include <algorithm>
#include <set>

#include "dynlib/stb_image.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/utf8.h"
#include "velmora-plugins/validation.h"
#include "velmora-plugins/walk.h"

namespace velmora_plugins::package {

namespace {

using error::Error;

constexpr std::string_view kSpelling = "path must match the on-disk spelling";
constexpr std::string_view kCollision = "paths collide on a case-insensitive or Unicode-normalizing filesystem";

Error icon_error() { return Error::invalid("icon", "expected a static square PNG up to 256 pixels and 16 KiB"); }

// Path components compared as byte strings, a path that is a prefix of another first.
bool component_less(std::string_view a, std::string_view b) {
  while (true) {
    // Two paths that end together are equal, so neither is less, as std::sort requires.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    const size_t ia = a.find('/'), ib = b.find('/');
    const std::string_view ca = a.substr(0, ia), cb = b.substr(0, ib);
    // Plain string order would put a-c before a/b, because '-' sorts before '/'. By components, a
    // is a prefix of a-c, so a/b comes first.
    if (ca != cb) return ca < cb;
    a = ia == std::string_view::npos ? std::string_view() : a.substr(ia + 1);
    b = ib == std::string_view::npos ? std::string_view() : b.substr(ib + 1);
  }
}

// Reads a big-endian number: the bytes 00 00 01 00 give 256. Each byte is widened before the
// shift, since shifting an int by 24 could overflow into its sign.
uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The chunk structure of a PNG file, walked before anything decodes it: signature, IHDR first with
// a square size of at most 256 pixels, no animation control chunk, consecutive
// IDAT chunks, and IEND. CRCs of critical chunks must match; an ancillary chunk with a wrong one
// is skipped, as a decoder would.
bool png_chunks_ok(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t size = bytes.size();
  if (size < 8 || !std::equal(kSignature, kSignature + 8, p)) return false;
  bool header = false, palette = false, data = false, data_ended = false;
  uint8_t color = 0;
  for (size_t at = 8;;) {
    // A chunk takes at least 12 bytes: length, type and CRC of four each. A file that ends without
    // IEND fails here. at never passes size, so the subtraction cannot wrap.
    if (size - at < 12) return false;
    const uint32_t length = be32(p + at);
    const unsigned char* type = p + at + 4;
    // The length is compared with what is left after the 12 fixed bytes. Adding it to at first
    // could overflow where size_t has 32 bits.
    if (length > 0x7FFF'FFFFu || size - at - 12 < length) return false;
    if (!std::all_of(type, type + 4, is_letter)) return false;
    const unsigned char* body = type + 4;
    // Bit 0x20 is the lower-case bit of an ASCII letter: IDAT starts with a capital and is
    // critical, tEXt is ancillary.
    const bool critical = (type[0] & 0x20) == 0;
    // The CRC covers the type and the body but not the length.
    const uLong crc = crc32(crc32(0L, type, 4), body, length);
    // Moves on before the CRC is judged, so that skipping a chunk below still makes progress.
    at += 12 + size_t{length};
    if (crc != be32(body + length)) {
      if (critical) return false;
      continue;
    }
    const std::string_view name(reinterpret_cast<const char*>(type), 4);
    if (!header && name != "IHDR") return false;
    // Once another chunk follows image data, a later IDAT is refused: IDAT, tEXt, IDAT fails at
    // the third.
    if (data && name != "IDAT") data_ended = true;
    if (name == "IHDR") {
      if (header || length != 13) return false;
      const uint32_t width = be32(body), height = be32(body + 4);
      const uint8_t depth = body[8];
      color = body[9];
      if (width == 0 || width > kMaxIconSide || width != height) return false;
      // The allowed bit depths depend on the colour type. A palette image, type 3, has indices of
      // at most 8 bits, and types 2, 4 and 6 take only 8 or 16.
      const bool depth_ok = color == 0   ? depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16
                            : color == 3 ? depth == 1 || depth == 2 || depth == 4 || depth == 8
                            : color == 2 || color == 4 || color == 6 ? depth == 8 || depth == 16
                                                                     : false;
      // Compression and filter method must be 0, and interlacing is either off or 1.
      if (!depth_ok || body[10] != 0 || body[11] != 0 || body[12] > 1) return false;
      header = true;
    } else if (name == "PLTE") {
      // A palette comes before the image data, at most once, in entries of three bytes; 768 bytes
      // are the full 256 entries.
      if (data || palette || length == 0 || length % 3 != 0 || length > 768) return false;
      palette = true;
    } else if (name == "IDAT") {
      if (data_ended) return false;
      data = true;
    } else if (name == "IEND") {
      // Image data is required, and for colour type 3 a palette as well.
      return data && (color != 3 || palette);
    } else if (name == "acTL") {
      // An animation control chunk anywhere makes the file animated; after the image data it is
      // out of place as well.
      return false;
    } else if (critical) {
      // A decoder may not ignore an unknown critical chunk, so it is refused. Other ancillary
      // chunks are passed over.
      return false;
    }
  }
}

// Decodes the whole image into a buffer of the size its header implies, only to prove it decodes.
[[nodiscard]] std::expected<bool, Error> png_decodes(std::string_view bytes) {
  auto stb = dovek_dynlib::stb_image();
  // A library that cannot be loaded is an error of its own, kept apart from false, which means
  // that the image itself does not decode.
  if (!stb)
    return std::unexpected(
        Error::io(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Unsupported, stb.error().message)));
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = (*stb)->stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()), &width, &height, &channels, 0);
  if (!pixels) return false;
  (*stb)->stbi_image_free(pixels);
  return true;
}

}  // namespace

std::expected<std::filesystem::path, Error> checked_path(const std::filesystem::path& root, std::string_view relative) {
  // After this check no segment is empty or "..", so each one below names a direct entry of the
  // current directory.
  if (auto ok = validation::relative_path(relative); !ok) return std::unexpected(std::move(ok.error()));
  std::filesystem::path current = root;
  size_t start = 0;
  while (start <= relative.size()) {
    const size_t slash = relative.find('/', start);
    const std::string_view segment =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The whole listing is read, so a name that only folds to the segment is never taken for it.
    auto reader = dovek_fs::file::DirReader::open(current);
    if (!reader) return std::unexpected(Error::io(std::move(reader.error())));
    bool found = false;
    while (true) {
      auto next = reader->next();
      if (!next) return std::unexpected(Error::io(std::move(next.error())));
      if (!*next) break;
      if ((*next)->name == segment) found = true;
    }
    // On a case-insensitive filesystem, opening Skills would succeed for a directory stored as
    // skills; comparing with the listing refuses it.
    if (!found) return std::unexpected(Error::invalid("resource_path", kSpelling));
    current /= std::string(segment);
    // The status is that of the entry itself, not of a link's target, so a symbolic link fails the
    // type test at any level of the path.
    auto info = dovek_fs::file::symlink_status(current);
    if (!info) return std::unexpected(Error::io(std::move(info.error())));
    if (!S_ISDIR(info->st_mode) && !S_ISREG(info->st_mode)) return std::unexpected(Error::unsupported_file());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

std::expected<std::vector<std::string>, Error> inventory(const std::filesystem::path& root, std::string_view skill_path,
                                                         InventoryTotals& totals) {
  auto dir = checked_path(root, skill_path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto info = dovek_fs::file::symlink_status(*dir);
  if (!info) return std::unexpected(Error::io(std::move(info.error())));
  // checked_path also accepts a regular file, which cannot be a skill directory.
  if (!S_ISDIR(info->st_mode)) return std::unexpected(Error::unsupported_file());

  std::set<std::string> keys;
  std::vector<std::string> files;
  // The walk may go one level past the limit, so that an entry lying too deep is met and refused
  // instead of being left out unnoticed.
  auto visited = walk::walk(*dir, kMaxSkillDepth + 1, [&](const walk::Entry& e) -> std::expected<void, Error> {
    if (++totals.entries > kMaxSkillEntries || e.depth > kMaxSkillDepth)
      return std::unexpected(Error::resource_limit());
    if (!S_ISDIR(e.info.st_mode) && !S_ISREG(e.info.st_mode)) return std::unexpected(Error::unsupported_file());
    std::string relative = std::string(skill_path);
    if (!e.relative.empty()) relative += "/" + e.relative;
    if (!dovek_text::is_valid_utf8(relative)) return std::unexpected(Error::unsupported_file());
    if (auto ok = validation::relative_path(relative); !ok) return ok;
    // Directories are entered as well as files, so two directories whose names fold together are
    // refused too.
    if (!keys.insert(validation::collision_key(relative)).second)
      return std::unexpected(Error::invalid("resource_path", kCollision));
    if (S_ISREG(e.info.st_mode)) {
      const auto size = static_cast<uint64_t>(e.info.st_size);
      totals.bytes += size;
      if (size > kMaxFileBytes || totals.bytes > kMaxSkillBytes) return std::unexpected(Error::resource_limit());
      files.push_back(std::move(relative));
    }
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));

  const std::string skill_md = std::string(skill_path) + "/SKILL.md";
  const Error no_skill = Error::invalid("skill", "requires a nonempty SKILL.md file");
  // The name must match exactly, so a file called skill.md does not count.
  if (std::find(files.begin(), files.end(), skill_md) == files.end()) return std::unexpected(no_skill);
  auto md = dovek_fs::file::status(root / skill_md);
  if (!md) return std::unexpected(Error::io(std::move(md.error())));
  if (md->st_size == 0) return std::unexpected(no_skill);
  // The result is the same whatever order the walk delivers the entries in.
  std::sort(files.begin(), files.end(), component_less);
  return files;
}

std::expected<void, Error> validate_icon(const std::filesystem::path& path) {
  auto fd = dovek_fs::file::open_read(path);
  if (!fd) return std::unexpected(Error::io(std::move(fd.error())));
  // Size and content are both taken from the one open descriptor, so replacing the file at that
  // path in between cannot mix two files.
  auto info = dovek_fs::file::status(*fd);
  if (!info) return std::unexpected(Error::io(std::move(info.error())));
  if (!S_ISREG(info->st_mode) || static_cast<uint64_t>(info->st_size) > kMaxIconBytes)
    return std::unexpected(icon_error());
  // One byte over the limit tells a file that grew since its metadata was read.
  auto bytes = dovek_fs::file::read_at_most(*fd, kMaxIconBytes + 1);
  // The order matters: the structure check limits the image to kMaxIconSide on each side before
  // the decoder allocates anything for it. A failed read is reported as a bad icon, unlike a
  // failed open.
  if (!bytes || bytes->size() > kMaxIconBytes || !png_chunks_ok(*bytes)) return std::unexpected(icon_error());
  auto decoded = png_decodes(*bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  if (!*decoded) return std::unexpected(icon_error());
  return {};
}

}  // namespace velmora_plugins::package
