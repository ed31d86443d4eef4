/*
 * Unpacks a gzip-compressed tar archive into an in-memory bundle, refusing the whole archive at
 * the first entry that breaks a rule. Each header is seen twice, through libarchive and through a
 * separate header reader matched by position, and an entry is accepted on what both say. Paths are
 * cut into components and stored without the leading bundle name; sizes, types and link targets
 * are checked as entries arrive. Rules that concern several entries, such as a file standing where
 * a folder is needed, wait until the map is complete.
 */
#include "updater/macos_archive.h"

#include <algorithm>
#include <cerrno>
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
  // The limit counts bytes, not characters. A NUL is refused because it would cut the path short
  // wherever it is handled as a C string.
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
  // The bound includes the size itself, so empty text still passes through once and gives an empty
  // list, not a refusal; the caller tests for that. "Velmora.app//Contents/./MacOS/" gives
  // Velmora.app, Contents and MacOS.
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
  // Starts in the folder that holds the link and walks the target by text alone, without following
  // other links. For a link at Contents/MacOS/x, "../../y" empties the list and passes, while
  // "../../../y" finds nothing left to pop and is refused.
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
      // Refused at the moment it climbs out, even if later components would lead back into the
      // bundle.
      if (at.empty()) return invalid("symlink escapes bundle");
      at.pop_back();
    } else {
      at.emplace_back(part);
    }
  }
  return std::nullopt;
}

// Owns the libarchive handle and cannot be copied, since two owners would free it twice. `la` must
// stay declared before `a`, whose initializer uses it.
struct Reader {
  explicit Reader(const dovek_dynlib::Archive& lib) : la(lib) {}
  ~Reader() { la.archive_read_free(a); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  const dovek_dynlib::Archive& la;
  struct archive* a = la.archive_read_new();
  UpdateError error() const {
    // libarchive can return a null message, which must not reach a std::string.
    const char* msg = la.archive_error_string(a);
    return UpdateError::other(msg ? msg : "malformed archive");
  }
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
  dovek_dynlib::TarHeaders headers(la);
  if (auto opened = headers.open_memory(bytes); !opened)
    return std::unexpected(UpdateError::other(opened.error().message));
  Bundle bundle;
  uint64_t total = 0;
  std::string buf(kReadBuffer, '\0');
  while (true) {
    struct archive_entry* entry = nullptr;
    int rc = la.archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A name that could not be converted to the locale is let through here, because the path
    // checks below deal with it; any other result that is not OK ends the unpacking.
    if (rc != ARCHIVE_OK && !dovek_dynlib::unconverted_name(la, r.a, rc)) return std::unexpected(r.error());
    auto declared = headers.at(la.archive_read_header_position(r.a));
    if (!declared) return std::unexpected(UpdateError::other(declared.error().message));
    const char* raw = la.archive_entry_pathname(entry);
    // An empty name cannot get through: check_text refuses it, or it yields no components and
    // counts as outside the bundle.
    if (!raw) raw = "";
    if (auto bad = check_text(declared->path ? *declared->path : raw)) return std::unexpected(*bad);
    auto parts = plain_components(raw);
    if (!parts) return std::unexpected(invalid("non-relative or traversing path"));
    if (parts->empty() || (*parts)[0] != "Velmora.app") return std::unexpected(invalid("path outside bundle"));
    // Skipping the first component makes keys relative to the bundle, so Velmora.app itself gets
    // the empty path.
    std::filesystem::path key = join(*parts, 1);
    // Without this test emplace would silently keep the first of two entries. Different spellings
    // collide too: "Velmora.app/a" and "Velmora.app//a" share a key.
    if (bundle.size() >= MAX_BUNDLE_ENTRIES || bundle.contains(key))
      return std::unexpected(invalid("duplicate path or too many entries"));
    const int64_t size = la.archive_entry_size(entry);
    const unsigned type = la.archive_entry_filetype(entry);
    const bool hard_link = la.archive_entry_hardlink(entry) != nullptr;
    // A contiguous or sparse file is a type of its own, though libarchive reads it as a file.
    const bool plain_file = declared->type == '0' || declared->type == '\0';
    BundleEntry value;
    if (type == AE_IFREG && plain_file && !hard_link && !key.empty()) {
      // The order matters: a negative size is refused before the cast, and a size joins the total
      // only after passing the limit for one file. All of this comes before any content is read.
      if (size < 0 || static_cast<uint64_t>(size) > MAX_FILE_SIZE ||
          (total += static_cast<uint64_t>(size)) > MAX_BUNDLE_SIZE)
        return std::unexpected(invalid("expanded bundle exceeds size limit"));
      archive::File f;
      // Any execute bit gives 0755, so 0700 becomes 0755 and 0600 becomes 0644; setuid and similar
      // bits are dropped.
      f.mode = (la.archive_entry_perm(entry) & 0111) ? 0755 : 0644;
      // One byte more than declared is asked for, so extra data shows as well as too little. With
      // a size of 10, up to 11 bytes are requested, and only a total of exactly 10 is accepted.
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
      // Takes in hard links, devices and FIFOs, and also a file or link in place of the top
      // folder, or a folder or link that declares content.
      return std::unexpected(invalid("unsupported archive entry type"));
    }
    bundle.emplace(std::move(key), std::move(value));
  }
  // Keys compare component by component, so whatever lies under a key comes right after it: a
  // file or link with an entry under it is the key just before that entry.
  for (auto it = bundle.begin(); it != bundle.end(); ++it) {
    // Looking at one neighbour is enough thanks to the component order: "a", "a/b", "a.txt".
    // Compared as plain text, "a.txt" would fall between the other two and hide the conflict.
    if (std::holds_alternative<archive::Directory>(it->second)) continue;
    auto next = std::next(it);
    if (next != bundle.end() && dovek_fs::path::starts_with_components(next->first, it->first))
      return std::unexpected(invalid("non-directory ancestor"));
  }
  // Null stands both for no entry and for an entry that is not a file, so a link in place of the
  // executable is refused. The pointers lead into the map, which must not change while they are
  // used.
  auto file_at = [&](const char* key) -> const archive::File* {
    auto it = bundle.find(key);
    return it == bundle.end() ? nullptr : std::get_if<archive::File>(&it->second);
  };
  const archive::File* plist = file_at("Contents/Info.plist");
  const archive::File* exe = file_at("Contents/MacOS/velmora");
  if (!plist || !exe || exe->mode != 0755) return std::unexpected(invalid("missing app metadata or executable"));
  for (const auto& [key, entry] : bundle) {
    // The top folder's empty key has no first component to dereference, so it has to be ruled out
    // first.
    if (!key.empty() && *key.begin() != "Contents")
      return std::unexpected(UpdateError::other("path outside app Contents"));
  }
  return bundle;
}

}  // namespace dovek_updater::macos_archive
