#include "updater/macos_archive.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "dynlib/archive.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_updater::macos_archive {

namespace {

using archive::Bundle;
using archive::BundleEntry;

constexpr size_t kReadBuffer = 32768;
constexpr size_t kMaxPathBytes = 4096;

UpdateError invalid(std::string_view detail) {
  return UpdateError::other("invalid release bundle: " + std::string(detail));
}

// The checks every path text and link target passes.
std::optional<UpdateError> check_text(std::string_view text) {
  if (!dovek_text::is_valid_utf8(text)) return invalid("non-UTF8 path");
  if (text.empty() || text.size() > kMaxPathBytes || text.find('\0') != std::string_view::npos ||
      text.find('\\') != std::string_view::npos)
    return invalid("invalid path");
  return std::nullopt;
}

// Components of a relative path; none when it is absolute, begins with "./" or has "..".
// Repeated slashes, a trailing slash and later "." components drop out.
std::optional<std::vector<std::string>> plain_components(std::string_view text) {
  if (text.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  bool first = true;
  size_t i = 0;
  while (i <= text.size()) {
    size_t slash = text.find('/', i);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view part = text.substr(i, slash - i);
    i = slash + 1;
    if (part.empty()) continue;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    if (part == "..") return std::nullopt;
    first = false;
    out.emplace_back(part);
  }
  return out;
}

// Made as one text, so a deep path costs its length and not its length times its depth.
std::filesystem::path join(const std::vector<std::string>& parts, size_t from) {
  std::string text;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!text.empty()) text += '/';
    text += parts[i];
  }
  return std::filesystem::path(std::move(text));
}

// Whether the link at `key` with `target` stays inside the bundle.
std::optional<UpdateError> check_link(const std::filesystem::path& key, std::string_view target) {
  if (target.starts_with('/')) return invalid("symlink escapes bundle");
  std::vector<std::string> at;
  for (const auto& c : key.parent_path()) at.push_back(c.string());
  size_t i = 0;
  while (i <= target.size()) {
    size_t slash = target.find('/', i);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return invalid("symlink escapes bundle");
      at.pop_back();
    } else {
      at.emplace_back(part);
    }
  }
  return std::nullopt;
}

struct Reader {
  explicit Reader(const dovek_dynlib::Archive& lib) : la(lib) {}
  ~Reader() { la.archive_read_free(a); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const dovek_dynlib::Archive& la;
  struct archive* a = la.archive_read_new();
  UpdateError error() const {
    const char* msg = la.archive_error_string(a);
    return UpdateError::other(msg ? msg : "malformed archive");
  }
};

// A tar header's number field: octal digits after any spaces, or base-256 when its high bit is
// set, as the tar reader takes it.
std::optional<uint64_t> tar_number(const char* field, size_t width) {
  const auto* f = reinterpret_cast<const unsigned char*>(field);
  uint64_t v = 0;
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;
    for (size_t i = 1; i < width; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v >> 61) return std::nullopt;
    v = (v << 3) | (f[i] - '0');
  }
  return v;
}

// A header block's checksum holds, its bytes summed unsigned or signed.
bool checksum_holds(const char* h) {
  auto want = tar_number(h + 148, 8);
  if (!want) return false;
  uint64_t plain = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    const bool in_field = i >= 148 && i < 156;
    plain += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return plain == *want || signed_sum == static_cast<int64_t>(*want);
}

// What an entry's own headers declare where libarchive hands on something else. The names of
// its extension headers are kept only when one holds a NUL: libarchive reads PAX values and GNU
// long names as C strings, so it hands such a name on cut short at the NUL, and the cut name
// would pass every later check. The size is the header's (or its PAX record's), which libarchive
// reports as 0 for a folder or a link whatever the header says.
struct Declared {
  std::optional<std::string> path, link;
  uint64_t size = 0;
};

// The decompressed tar stream, read alongside libarchive's own reading of the entries and
// looked at only where an entry's headers begin.
class RawHeaders {
 public:
  explicit RawHeaders(const dovek_dynlib::Archive& lib) : r_(lib) {}

  [[nodiscard]] std::optional<UpdateError> open(std::string_view bytes) {
    const auto& la = r_.la;
    if (!r_.a) return UpdateError::other("out of memory");
    la.archive_read_support_filter_gzip(r_.a);
    la.archive_read_support_format_raw(r_.a);
    struct archive_entry* entry = nullptr;
    if (la.archive_read_open_memory(r_.a, bytes.data(), bytes.size()) != ARCHIVE_OK ||
        la.archive_read_next_header(r_.a, &entry) != ARCHIVE_OK)
      return r_.error();
    return std::nullopt;
  }

  // What the headers that begin at `position` of the stream declare, the start of the entry
  // libarchive has just read. Positions only grow, so the stream is read once.
  [[nodiscard]] std::expected<Declared, UpdateError> at(int64_t position) {
    if (position < 0 || static_cast<uint64_t>(position) < pos_) return std::unexpected(malformed());
    if (auto s = skip(static_cast<uint64_t>(position) - pos_); s) return std::unexpected(*s);
    Declared names;
    std::optional<uint64_t> pax_size;
    // libarchive follows at most 32 of them before an entry.
    for (int i = 0; i <= 32; ++i) {
      char h[kBlock];
      if (auto s = read(h, kBlock); s) return std::unexpected(*s);
      // Every header libarchive took holds its checksum: one that does not is a place this walk
      // lost step with libarchive's, and the archive is refused rather than judged from it.
      const char type = h[156];
      auto size = tar_number(h + 124, 12);
      if (!size || !checksum_holds(h)) return std::unexpected(malformed());
      if (std::string_view("AgKLVXx").find(type) == std::string_view::npos) {
        names.size = pax_size.value_or(*size);
        return names;
      }
      if (type == 'V') continue;  // a volume label: libarchive reads no data after it
      const uint64_t padding = (kBlock - *size % kBlock) % kBlock;
      if (type != 'x' && type != 'X' && type != 'L' && type != 'K') {
        if (auto s = skip(*size + padding); s) return std::unexpected(*s);
        continue;
      }
      if (*size > kMaxExtension) return std::unexpected(malformed());
      std::string data(static_cast<size_t>(*size), '\0');
      if (auto s = read(data.data(), data.size()); s) return std::unexpected(*s);
      if (auto s = skip(padding); s) return std::unexpected(*s);
      if (type == 'L' || type == 'K') {
        std::string_view name = data;
        while (name.ends_with('\0')) name.remove_suffix(1);
        if (name.find('\0') != std::string_view::npos) (type == 'L' ? names.path : names.link) = std::string(name);
      } else {
        // The first PAX header is the one libarchive applies last.
        pax_names(data, names, pax_size ? nullptr : &pax_size);
      }
    }
    return std::unexpected(malformed());
  }

 private:
  static constexpr size_t kBlock = 512;
  // The most libarchive takes for one extension header.
  static constexpr uint64_t kMaxExtension = uint64_t{1} << 20;

  static UpdateError malformed() { return UpdateError::other("malformed archive"); }

  // The "LEN key=value\n" records of a PAX header that name the entry or its link target, and
  // its size into `size` when given; a record libarchive would not have taken ends the look.
  static void pax_names(std::string_view records, Declared& names, std::optional<uint64_t>* size) {
    while (!records.empty()) {
      const size_t space = records.find(' ');
      uint64_t len = 0;
      auto [end, ec] = std::from_chars(records.data(), records.data() + std::min(space, records.size()), len);
      if (ec != std::errc() || space == std::string_view::npos || end != records.data() + space || len <= space + 1 ||
          len > records.size() || records[len - 1] != '\n')
        return;
      std::string_view record = records.substr(space + 1, len - space - 2);
      records.remove_prefix(len);
      const size_t eq = record.find('=');
      if (eq == std::string_view::npos) return;
      const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "size" && size) {
        uint64_t v = 0;
        auto [e, c] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (c == std::errc() && e == value.data() + value.size()) *size = v;
      }
      if (value.find('\0') == std::string_view::npos) continue;
      if (key == "path" || key == "GNU.sparse.name") names.path = std::string(value);
      if (key == "linkpath") names.link = std::string(value);
    }
  }

  [[nodiscard]] std::optional<UpdateError> read(char* out, uint64_t size) {
    const auto& la = r_.la;
    while (size > 0) {
      la_ssize_t n = la.archive_read_data(r_.a, out, static_cast<size_t>(std::min<uint64_t>(size, kReadBuffer)));
      if (n < 0) return r_.error();
      if (n == 0) return malformed();
      out += n;
      size -= static_cast<uint64_t>(n);
      pos_ += static_cast<uint64_t>(n);
    }
    return std::nullopt;
  }
  [[nodiscard]] std::optional<UpdateError> skip(uint64_t size) {
    if (scratch_.empty()) scratch_.resize(kReadBuffer);
    while (size > 0) {
      const uint64_t step = std::min<uint64_t>(size, scratch_.size());
      if (auto s = read(scratch_.data(), step); s) return s;
      size -= step;
    }
    return std::nullopt;
  }

  Reader r_;
  uint64_t pos_ = 0;
  std::string scratch_;
};

}  // namespace

std::expected<Bundle, UpdateError> extract_bundle(std::string_view bytes) {
  auto lib = dovek_dynlib::archive();
  if (!lib) return std::unexpected(UpdateError::other(lib.error().message));
  const dovek_dynlib::Archive& la = **lib;
  Reader r(la);
  if (!r.a) return std::unexpected(UpdateError::other("out of memory"));
  // libarchive would also read a tar stream that was never compressed; the release is gzip.
  if (!bytes.starts_with("\x1f\x8b")) return std::unexpected(UpdateError::other("invalid gzip header"));
  la.archive_read_support_filter_gzip(r.a);
  la.archive_read_support_format_tar(r.a);
  if (la.archive_read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) return std::unexpected(r.error());
  RawHeaders headers(la);
  if (auto bad = headers.open(bytes)) return std::unexpected(*bad);
  Bundle bundle;
  uint64_t total = 0;
  std::string buf(kReadBuffer, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = la.archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && !dovek_dynlib::unconverted_name(la, r.a, rc)) return std::unexpected(r.error());
    auto declared = headers.at(la.archive_read_header_position(r.a));
    if (!declared) return std::unexpected(declared.error());
    const char* raw = la.archive_entry_pathname(entry);
    if (!raw) raw = "";
    if (auto bad = check_text(declared->path ? *declared->path : raw)) return std::unexpected(*bad);
    auto parts = plain_components(raw);
    if (!parts) return std::unexpected(invalid("non-relative or traversing path"));
    if (parts->empty() || (*parts)[0] != "Velmora.app") return std::unexpected(invalid("path outside bundle"));
    std::filesystem::path key = join(*parts, 1);
    if (bundle.size() >= MAX_BUNDLE_ENTRIES || bundle.contains(key))
      return std::unexpected(invalid("duplicate path or too many entries"));
    const int64_t size = la.archive_entry_size(entry);
    const unsigned type = la.archive_entry_filetype(entry);
    const bool hard_link = la.archive_entry_hardlink(entry) != nullptr;
    BundleEntry value;
    if (type == AE_IFREG && !hard_link && !key.empty()) {
      if (size < 0 || static_cast<uint64_t>(size) > MAX_FILE_SIZE ||
          (total += static_cast<uint64_t>(size)) > MAX_BUNDLE_SIZE)
        return std::unexpected(invalid("expanded bundle exceeds size limit"));
      archive::File f;
      f.mode = (la.archive_entry_perm(entry) & 0111) ? 0755 : 0644;
      const uint64_t want = static_cast<uint64_t>(size) + 1;
      while (f.contents.size() < want) {
        size_t step = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - f.contents.size()));
        la_ssize_t n = la.archive_read_data(r.a, buf.data(), step);
        if (n < 0) return std::unexpected(r.error());
        if (n == 0) break;
        f.contents.append(buf.data(), static_cast<size_t>(n));
      }
      if (f.contents.size() != static_cast<uint64_t>(size)) return std::unexpected(invalid("truncated file"));
      value = std::move(f);
    } else if (type == AE_IFDIR && !hard_link && size == 0 && declared->size == 0) {
      value = archive::Directory{};
    } else if (type == AE_IFLNK && !hard_link && !key.empty() && size == 0 && declared->size == 0) {
      const char* target = la.archive_entry_symlink(entry);
      if (!target) return std::unexpected(invalid("missing symlink target"));
      if (auto bad = check_text(declared->link ? *declared->link : target)) return std::unexpected(*bad);
      if (auto bad = check_link(key, target)) return std::unexpected(*bad);
      value = archive::Symlink{target};
    } else {
      return std::unexpected(invalid("unsupported archive entry type"));
    }
    bundle.emplace(std::move(key), std::move(value));
  }
  // Keys compare component by component, so whatever lies under a key comes right after it: a
  // file or link with an entry under it is the key just before that entry.
  for (auto it = bundle.begin(); it != bundle.end(); ++it) {
    if (std::holds_alternative<archive::Directory>(it->second)) continue;
    auto next = std::next(it);
    if (next != bundle.end() && dovek_fs::path::starts_with_components(next->first, it->first))
      return std::unexpected(invalid("non-directory ancestor"));
  }
  auto file_at = [&](const char* key) -> const archive::File* {
    auto it = bundle.find(key);
    return it == bundle.end() ? nullptr : std::get_if<archive::File>(&it->second);
  };
  const archive::File* plist = file_at("Contents/Info.plist");
  const archive::File* exe = file_at("Contents/MacOS/velmora");
  if (!plist || !exe || exe->mode != 0755) return std::unexpected(invalid("missing app metadata or executable"));
  for (const auto& [key, entry] : bundle) {
    if (!key.empty() && *key.begin() != "Contents")
      return std::unexpected(UpdateError::other("path outside app Contents"));
  }
  return bundle;
}

}  // namespace dovek_updater::macos_archive
