/*
 * Scans a reply's Markdown for links to local images, gallery pages and zip bundles, and copies
 * what they point to into sidecars beside the transcript. extract_linked_images walks the parsed
 * document, turns a destination into a local path, classifies it, then either snapshots one file
 * or fills a collection. Files on disk pass through resolve_workspace_image before they are read,
 * while archive entries are read from memory and skip it. Both routes end in snapshot_image_file,
 * which judges the bytes rather than the name. One Budgets value runs through the whole scan, so
 * earlier links leave less for later ones.
 */
#include "session-store/linked_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "dovek-file-view/validate_image.h"
#include "dynlib/archive.h"
#include "dynlib/cmark.h"
#include "dynlib/gumbo.h"
#include "formats/json_write.h"
#include "formats/url.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "session-store/image.h"
#include "session-store/image_sniff.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_session_store::linked_images {

namespace fs = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;
using format::CollectionItem;
using format::ImageCollection;
using format::ImageCollectionKind;
using format::LinkedImage;
using format::PersistedImage;

namespace {

// What is left of one scan's allowance; collections spend it directly.
struct Budgets {
  // For single links this counts attempts, so a missing file uses up a slot too.
  uint64_t images = kMaxImages;
  // Counts image bytes. The size of a gallery page or of the zip file itself is not charged here
  // but has its own ceiling in build_collection.
  uint64_t bytes = kMaxBytes;
};

[[nodiscard]] std::unexpected<IoError> other(std::string message) {
  return std::unexpected(IoError::custom(ErrorKind::Other, std::move(message)));
}

[[nodiscard]] std::unexpected<IoError> invalid_collection() {
  return std::unexpected(format::invalid_screenshot_error());
}

// The text after the last dot of the last component, lower-cased; none for a component that is
// not a plain name, starts with its only dot, or ends with a dot, and for one that is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  auto name = dovek_fs::path::file_name(path);
  if (!name) return std::nullopt;
  size_t dot = name->rfind('.');
  // The three tests reject "noext", ".png" and "g." in that order, while "d.tar.gif" passes and
  // gives "gif".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  // Only the extension is checked, so a name with invalid bytes before the dot still has one.
  if (!dovek_text::is_valid_utf8(ext)) return std::nullopt;
  return dovek_text::to_ascii_lower(ext);
}

// ---- gallery pages ----

constexpr size_t kMaxGalleryNesting = 256;

// The parse uses a copy of the default options that differs only in max_errors, so freeing with
// the defaults still reaches the matching deallocator. `lib` must outlive the output.
struct GumboDeleter {
  const dovek_dynlib::Gumbo* lib;
  void operator()(GumboOutput* out) const { lib->gumbo_destroy_output(lib->default_options, out); }
};

// The returned text belongs to the parse tree and lives as long as it. Null means the attribute is
// absent; an attribute without a value gives an empty string instead.
const char* attribute(const dovek_dynlib::Gumbo& lib, const GumboNode* element, const char* name) {
  const GumboAttribute* attr = lib.gumbo_get_attribute(&element->v.element.attributes, name);
  return attr != nullptr ? attr->value : nullptr;
}

// Template nodes keep their data in the same `v.element` member as ordinary elements, so both may
// be read through it.
bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

// Whether the page's elements nest deeper than `limit`, by a cheap tag scan: a start tag opens an
// element (void elements excepted), an end tag closes the nearest open element of its name. The
// parser never nests deeper than this scan for pages that close their elements; for odd pages it
// may nest less.
bool nests_deeper_than(std::string_view html, size_t limit) {
  // These have no end tag, so counting them would make a flat page with 300 images look 300 levels
  // deep.
  static const std::set<std::string, std::less<>> kVoid = {
      "area",   "base",  "br",  "col",   "embed",  "hr",    "img",      "input",   "link", "meta",
      "source", "track", "wbr", "param", "keygen", "frame", "basefont", "bgsound", "image"};
  std::vector<std::string> open;
  // The search resumes one byte after each '<', so tags written inside comments or attribute
  // values are counted as well.
  for (size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    const size_t start = lt + 1 + (closing ? 1 : 0);
    size_t end = start;
    while (end < html.size() && dovek_text::is_ascii_alnum(html[end])) ++end;
    // Skips what is not a tag name, such as "<!doctype", "</>" or a bare '<' in text.
    if (end == start || !dovek_text::is_ascii_alpha(html[start])) continue;
    std::string name = dovek_text::to_ascii_lower(html.substr(start, end - start));
    if (kVoid.contains(name)) continue;
    if (!closing) {
      open.push_back(std::move(name));
      // Stopping at the first excess also bounds the vector: with a limit of 256 the scan ends at
      // the 257th open element, however long the page is.
      if (open.size() > limit) return true;
    } else if (auto it = std::find(open.rbegin(), open.rend(), name); it != open.rend()) {
      // `std::next(it).base()` is the forward position of the element that `it` names. Erasing
      // from there also closes unclosed inner elements: with div, p, b open, "</p>" leaves only
      // div. An end tag without a match changes nothing.
      open.erase(std::next(it).base(), open.end());
    }
  }
  return false;
}

// Takes the page whole or fails: the first image that cannot be taken ends the walk with an error.
// `items` may then be partly filled, and the caller discards it, but sidecars already written
// remain.
[[nodiscard]] std::expected<void, IoError> build_gallery(const ScanContext& ctx, const fs::path& page,
                                                         std::string_view html, Budgets& budgets,
                                                         std::vector<CollectionItem>& items) {
  if (!dovek_text::is_valid_utf8(html)) return invalid_collection();
  auto base = dovek_fs::path::parent(page);
  if (!base || base->empty()) return invalid_collection();

  // The limits are copied up front because `budgets` itself is handed to validate for every image.
  // Comparing `admitted` with a count that shrinks along the way would charge an image twice.
  const uint64_t allowed_images = budgets.images;
  uint64_t bytes_left = budgets.bytes;
  uint64_t admitted = 0;

  // The parser's cost grows with the square of the nesting depth; a page nested this deeply is
  // no gallery.
  if (nests_deeper_than(html, kMaxGalleryNesting)) return invalid_collection();
  // Parse errors are not used, and recording them costs a copy of the open-element stack each.
  auto lib = dovek_dynlib::gumbo();
  if (!lib) return other(lib.error().message);
  const dovek_dynlib::Gumbo& gumbo = **lib;
  // The library's defaults are shared and const, so the error limit is changed on a copy.
  GumboOptions options = *gumbo.default_options;
  options.max_errors = 0;
  std::unique_ptr<GumboOutput, GumboDeleter> doc(gumbo.gumbo_parse_with_options(&options, html.data(), html.size()),
                                                 GumboDeleter{&gumbo});
  if (!doc) return invalid_collection();

  // Depth-first in document order with an explicit stack: pages may nest deeply.
  struct Visit {
    const GumboNode* node;
    // The nearest enclosing <a>, or null outside of any link. It is carried per node because the
    // explicit stack has no call frames to remember it.
    const GumboNode* enclosing_a;
  };
  std::vector<Visit> stack{{doc->document, nullptr}};
  while (!stack.empty()) {
    Visit visit = stack.back();
    stack.pop_back();
    const GumboNode* node = visit.node;
    const GumboVector* children = nullptr;
    const GumboNode* enclosing_a = visit.enclosing_a;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (is_element(node)) {
      children = &node->v.element.children;
      if (node->v.element.tag == GUMBO_TAG_A) enclosing_a = node;
      if (node->v.element.tag == GUMBO_TAG_IMG) {
        // Checked before the file is read. One image too many fails the gallery instead of
        // shortening it.
        if (admitted >= allowed_images) return invalid_collection();
        // A link around the image wins over its own source, so a thumbnail that links to the full
        // picture yields the full picture. An <a> without href falls back to src, and an image
        // with neither fails the page.
        const char* target = visit.enclosing_a != nullptr ? attribute(gumbo, visit.enclosing_a, "href") : nullptr;
        if (target == nullptr) target = attribute(gumbo, node, "src");
        if (target == nullptr) return invalid_collection();
        auto path = resolve_link_target(*base, target);
        if (!path) return invalid_collection();
        // Passing the remaining bytes as the ceiling refuses an oversized file before its content
        // is loaded.
        auto image = snapshot_linked_file(ctx, *path, bytes_left);
        if (!image) return std::unexpected(image.error());
        std::string caption;
        // An empty alt counts as no caption, so the file name is tried next, and "Image" stands in
        // when that name is not UTF-8.
        if (const char* alt = attribute(gumbo, node, "alt"); alt != nullptr && *alt != '\0') {
          caption = alt;
        } else if (auto name = dovek_fs::path::file_name(*path); name && dovek_text::is_valid_utf8(*name)) {
          caption = *name;
        } else {
          caption = "Image";
        }
        // Read now because the image is moved into validate below.
        uint64_t size = image->byte_size;
        auto admitted_ok =
            format::ScreenshotCollection::validate(budgets.bytes, budgets.images, items, std::move(*image), caption);
        if (!admitted_ok) return admitted_ok;
        // The clamp keeps the unsigned subtraction from wrapping to a huge allowance.
        bytes_left -= std::min(bytes_left, size);
        ++admitted;
      }
    }
    if (children != nullptr) {
      // Children go on the stack last to first, so that the first child is popped first and items
      // keep page order. Counting down from length and indexing with i - 1 also lets an unsigned
      // index stop at zero.
      for (unsigned i = children->length; i > 0; --i) {
        stack.push_back({static_cast<const GumboNode*>(children->data[i - 1]), enclosing_a});
      }
    }
  }
  return {};
}

// ---- bundle archives ----

uint64_t read_le(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The number of entries that the archive's central directory lists, from its end record (the
// zip64 one when the classic count is saturated); none when there is no end record.
std::optional<uint64_t> central_directory_entries(std::string_view zip) {
  // The fixed part of the end record. A comment of up to 0xFFFF bytes may follow it, which is why
  // the record has to be searched for.
  constexpr size_t kEndRecord = 22;
  if (zip.size() < kEndRecord) return std::nullopt;
  const size_t lowest = zip.size() > kEndRecord + 0xFFFF ? zip.size() - kEndRecord - 0xFFFF : 0;
  // Walks backwards from the last possible position down to `lowest` inclusive, so the record
  // nearest the end wins. For a 22-byte file `at` starts at 1, is decremented to 0, and that one
  // position is tried.
  for (size_t at = zip.size() - kEndRecord + 1; at-- > lowest;) {
    if (zip.compare(at, 4, "PK\x05\x06") != 0) continue;
    uint64_t total = read_le(zip, at + 10, /*bytes=*/2);
    if (total != 0xFFFF) return total;
    // Zip64: a locator of 20 bytes just before the end record points at the zip64 end record.
    if (at < 20 || zip.compare(at - 20, 4, "PK\x06\x07") != 0) return total;
    uint64_t offset = read_le(zip, at - 20 + 8, /*bytes=*/8);
    // The order matters: `offset` is first known to be at most the size, so the subtraction cannot
    // wrap. The 56 bytes of the fixed zip64 record then cover the read of 8 bytes at offset 32.
    if (offset > zip.size() || zip.size() - offset < 56 || zip.compare(offset, 4, "PK\x06\x06") != 0) {
      return std::nullopt;
    }
    return read_le(zip, offset + 32, /*bytes=*/8);
  }
  return std::nullopt;
}

// Code page 437 for the bytes above ASCII, as zip archives without the UTF-8 flag use it.
std::string from_cp437(std::string_view raw) {
  static const char32_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
      0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
      0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
      0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
      0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
      0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
      0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    char32_t cp = kHigh[c - 0x80];
    // No table value exceeds 0xFFFF, so two or three UTF-8 bytes are enough. Byte 0x82 maps to
    // 0xE9 and becomes C3 A9; the last byte is appended after the branch in both cases.
    if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The entry's name as a relative path that stays inside the archive; none for an absolute name,
// one with a NUL, or one that climbs above the root.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  // Tracks how far below the root the path is after each component. "a/../b.png" goes 1, 0, 1 and
  // is accepted, while "a/../../b.png" meets the second ".." at depth 0 and is refused.
  int depth = 0;
  for (const auto& part : dovek_fs::path::components(fs::path(std::string(name)))) {
    if (part == "/") return std::nullopt;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (part != ".") {
      ++depth;
    }
  }
  // The dots are left in the path. The bundle code uses it just for its last component and
  // extension, and writes nothing to it.
  return fs::path(std::string(name));
}

struct ArchiveDeleter {
  const dovek_dynlib::Archive* lib;
  void operator()(archive* a) const { lib->archive_read_free(a); }
};

// Reads the archive in memory, without unpacking it to disk, and is all or nothing like
// build_gallery. `zip` must stay alive throughout, since the archive reader works on the buffer
// without copying it.
[[nodiscard]] std::expected<void, IoError> build_bundle(const ScanContext& ctx, std::string_view zip, Budgets& budgets,
                                                        std::vector<CollectionItem>& items) {
  auto listed = central_directory_entries(zip);
  // Refuses an overlong or unrecognisable archive cheaply, before the library is loaded.
  if (!listed || *listed > kMaxBundleEntries) return invalid_collection();

  auto lib = dovek_dynlib::archive();
  if (!lib) return other(lib.error().message);
  const dovek_dynlib::Archive& la = **lib;
  std::unique_ptr<archive, ArchiveDeleter> ar(la.archive_read_new(), ArchiveDeleter{&la});
  // Only the seekable zip reader is enabled, so other archive formats fail here even when the file
  // is called .zip.
  if (!ar || la.archive_read_support_format_zip_seekable(ar.get()) != ARCHIVE_OK ||
      la.archive_read_open_memory(ar.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return invalid_collection();
  }

  const uint64_t allowed_images = budgets.images;
  uint64_t bytes_left = budgets.bytes;
  uint64_t admitted = 0;

  for (size_t seen = 0;; ++seen) {
    archive_entry* entry = nullptr;
    int status = la.archive_read_next_header(ar.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry header, so it does not end the bundle.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return invalid_collection();
    // The end record is checked above, but the directory itself may list more.
    if (seen >= kMaxBundleEntries) return invalid_collection();
    if (la.archive_entry_is_encrypted(entry) != 0) return invalid_collection();

    const char* raw = la.archive_entry_pathname(entry);
    if (raw == nullptr) return invalid_collection();
    std::string_view raw_name(raw);
    std::string name = dovek_text::is_valid_utf8(raw_name) ? std::string(raw_name) : from_cp437(raw_name);
    auto path = enclosed_name(name);
    if (!path) return invalid_collection();

    // Entries that are not images are skipped, but only after the checks above: a text file named
    // "../readme.txt" still fails the bundle. The trailing slash is tested on the raw name because
    // "dir.png/" has an image extension as far as has_image_extension is concerned.
    if (raw_name.ends_with('/') || raw_name.ends_with('\\') || !has_image_extension(*path)) continue;

    // An image name on a symbolic link or other special entry fails the bundle. The negative test
    // comes before the cast, which would turn -1 into a huge size, and the comparison with
    // `bytes_left` also bounds the buffer allocated below.
    if (admitted >= allowed_images || la.archive_entry_filetype(entry) != AE_IFREG ||
        la.archive_entry_size_is_set(entry) == 0 || la.archive_entry_size(entry) < 0 ||
        static_cast<uint64_t>(la.archive_entry_size(entry)) > bytes_left) {
      return invalid_collection();
    }
    const auto size = static_cast<uint64_t>(la.archive_entry_size(entry));

    // One byte past the declared size shows an entry that holds more than it says.
    std::string data;
    data.resize(size + 1);
    size_t got = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the entry ends.
    while (got < data.size()) {
      la_ssize_t n = la.archive_read_data(ar.get(), data.data() + got, data.size() - got);
      if (n < 0) return invalid_collection();
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // For a declared size of 100 the buffer holds 101 bytes: 101 read means the entry is longer
    // than declared, 60 means it is cut short, and both are refused.
    if (got != size) return invalid_collection();
    data.resize(got);

    auto image = snapshot_image_file(ctx.transcript, *path, data);
    if (!image) return std::unexpected(image.error());
    auto caption = dovek_fs::path::file_name(*path);
    if (!caption || !dovek_text::is_valid_utf8(*caption)) return invalid_collection();
    auto admitted_ok =
        format::ScreenshotCollection::validate(budgets.bytes, budgets.images, items, std::move(*image), *caption);
    if (!admitted_ok) return admitted_ok;
    bytes_left -= std::min(bytes_left, size);
    ++admitted;
  }
  return {};
}

// Loads the page or archive under the same workspace rules as an image, then hands its bytes to
// the matching builder.
[[nodiscard]] std::expected<void, IoError> build_collection(const ScanContext& ctx, const fs::path& path,
                                                            ImageCollectionKind kind, Budgets& budgets,
                                                            std::vector<CollectionItem>& items) {
  auto canonical = resolve_workspace_image(ctx, path);
  if (!canonical) return std::unexpected(canonical.error());
  auto st = dovek_fs::file::status(*canonical);
  if (!st) return std::unexpected(st.error());
  const uint64_t ceiling = kind == ImageCollectionKind::Bundle ? kMaxBundleBytes : kMaxGalleryBytes;
  auto bytes = image::read_exact_regular_file(*canonical, static_cast<uint64_t>(st->st_size), ceiling);
  if (!bytes) return std::unexpected(bytes.error());
  if (kind == ImageCollectionKind::Bundle) return build_bundle(ctx, *bytes, budgets, items);
  // The canonical path makes relative links resolve beside the real page, even when the reply
  // linked to it through a symbolic link.
  return build_gallery(ctx, *canonical, *bytes, budgets, items);
}

// ---- the scan ----

enum class Target { Single, Gallery, Bundle };

// Image syntax gives Single whatever the extension, so "![x](notes.txt)" still yields an entry,
// though one without an image. A plain link to notes.txt gives none and leaves no trace in the
// result.
std::optional<Target> classify(const fs::path& resolved, bool image_syntax) {
  auto ext = extension_of(resolved);
  if (ext == "html" || ext == "htm") return image_syntax ? Target::Single : Target::Gallery;
  if (ext == "zip") return image_syntax ? Target::Single : Target::Bundle;
  if (image_syntax || has_image_extension(resolved)) return Target::Single;
  return std::nullopt;
}

// One deleter serves the three handle types through overloads; the type held by the unique_ptr
// selects the call.
struct CmarkDeleter {
  const dovek_dynlib::Cmark* lib;
  void operator()(cmark_node* node) const { lib->cmark_node_free(node); }
  void operator()(cmark_iter* iter) const { lib->cmark_iter_free(iter); }
  void operator()(cmark_parser* parser) const { lib->cmark_parser_free(parser); }
};

}  // namespace

// The result is not confined to `base`: "../x.png" against /ws gives /x.png. Confinement comes
// later, in resolve_workspace_image, where symbolic links can be followed too.
std::optional<fs::path> resolve_link_target(const fs::path& base, std::string_view dest) {
  auto base_url = dovek_formats::Url::from_directory_path(base);
  if (!base_url) return std::nullopt;
  if (dest.starts_with("workspace/")) dest.remove_prefix(10);
  auto url = dovek_formats::Url::parse(dest, &*base_url);
  // A relative destination inherits the file scheme from the base, so the scheme can be tested
  // after resolution without a special case.
  if (!url || url->scheme() != "file" || url->has_opaque_path()) return std::nullopt;
  const auto& host = url->host();
  if (host && !host->empty() && *host != "localhost") return std::nullopt;
  std::string local;
  // Segments are decoded after the URL has been split, so "a%20b.png" becomes "a b.png" on disk.
  // Query and fragment are not part of the segments and drop out.
  for (const auto& segment : url->path_segments()) {
    local += '/';
    local += dovek_formats::percent_decode(segment);
  }
  if (local.empty()) local = "/";
  // "%00" decodes to a NUL, at which a system call would cut the name short.
  if (local.find('\0') != std::string::npos) return std::nullopt;
  return fs::path(std::move(local));
}

bool has_image_extension(const fs::path& path) {
  auto ext = extension_of(path);
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

std::expected<fs::path, IoError> resolve_workspace_image(const ScanContext& ctx, const fs::path& path) {
  std::error_code ec;
  // Both sides are made canonical before they are compared, so a link inside the workspace that
  // points elsewhere is judged by its target. A path that does not exist fails here with the
  // system's error.
  fs::path workspace = fs::canonical(ctx.cwd, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  // The state root (the spool directory's parent) holds other sessions' data even when the
  // workspace contains it; a failure to resolve it only drops this exclusion.
  std::optional<fs::path> state_root;
  if (auto parent = dovek_fs::path::parent(ctx.spool_dir); parent && !parent->empty()) {
    fs::path resolved = fs::canonical(*parent, ec);
    if (!ec) state_root = std::move(resolved);
  }
  bool inside = dovek_fs::path::starts_with_components(canonical, workspace);
  bool excluded = state_root && dovek_fs::path::starts_with_components(canonical, *state_root);
  bool hidden = false;
  // Looks at the whole canonical path, including the part above the workspace, so a workspace that
  // itself lies under such a directory yields no images.
  for (const auto& part : dovek_fs::path::components(canonical)) hidden = hidden || part == ".velmora";
  if (!inside || excluded || hidden) return other("Image is outside the session workspace");
  return canonical;
}

std::expected<PersistedImage, IoError> snapshot_linked_file(const ScanContext& ctx, const fs::path& path,
                                                            uint64_t ceiling) {
  auto canonical = resolve_workspace_image(ctx, path);
  if (!canonical) return std::unexpected(canonical.error());
  auto st = dovek_fs::file::status(*canonical);
  if (!st) return std::unexpected(st.error());
  auto bytes = image::read_exact_regular_file(*canonical, static_cast<uint64_t>(st->st_size), ceiling);
  if (!bytes) return std::unexpected(bytes.error());
  // The stored name comes from the canonical path, so a symbolic link is recorded under its
  // target's name.
  return snapshot_image_file(ctx.transcript, *canonical, *bytes);
}

std::expected<PersistedImage, IoError> snapshot_image_file(const fs::path& transcript, const fs::path& source,
                                                           std::string_view bytes) {
  // The type follows from the content: JPEG bytes in a file called a.png are stored as JPEG.
  auto mime = image_sniff::sniff_image_mime(bytes);
  if (!mime) return other("Unsupported image");
  // Comes before snapshot_image, so bytes with a good signature but no decodable image leave no
  // sidecar behind.
  if (!dovek_file_view::validate_image(bytes)) return other("Invalid image");
  auto stored = image::snapshot_image(transcript, bytes, *mime, /*detail=*/std::nullopt);
  if (!stored) return stored;
  if (auto name = dovek_fs::path::file_name(source)) stored->name = dovek_text::lossy_utf8(*name);
  return stored;
}

// Links are handled in document order, which decides who gets the budgets. For an image inside a
// link, the outer link is entered first and its entry precedes the image's.
std::vector<LinkedImage> extract_linked_images(const ScanContext& ctx, std::string_view text) {
  std::vector<LinkedImage> entries;
  Budgets budgets;
  // Holds destinations exactly as written, so "shot.png" and "./shot.png" make two entries
  // although they name one file.
  std::set<std::string, std::less<>> seen;

  // CommonMark makes a link or an image only from a bracket or an autolink's angle bracket:
  // a reply with neither, as most long ones are, need not be parsed.
  if (text.find('[') == std::string_view::npos && text.find('<') == std::string_view::npos) return entries;
  // Without the Markdown library no links can be found; the message keeps its text.
  auto lib = dovek_dynlib::cmark();
  if (!lib) return entries;
  const dovek_dynlib::Cmark& cm = **lib;
  std::unique_ptr<cmark_parser, CmarkDeleter> parser(cm.cmark_parser_new(CMARK_OPT_DEFAULT), CmarkDeleter{&cm});
  cm.cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, CmarkDeleter> doc(cm.cmark_parser_finish(parser.get()), CmarkDeleter{&cm});
  if (!doc) return entries;
  std::unique_ptr<cmark_iter, CmarkDeleter> iter(cm.cmark_iter_new(doc.get()), CmarkDeleter{&cm});

  for (cmark_event_type ev = cm.cmark_iter_next(iter.get()); ev != CMARK_EVENT_DONE && entries.size() < kMaxEntries;
       ev = cm.cmark_iter_next(iter.get())) {
    // Links and images are containers and are reported on entry and again on exit; acting on entry
    // handles them once.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cm.cmark_iter_get_node(iter.get());
    cmark_node_type type = cm.cmark_node_get_type(node);
    if (type != CMARK_NODE_LINK && type != CMARK_NODE_IMAGE) continue;
    const char* url = cm.cmark_node_get_url(node);
    std::string_view dest = url != nullptr ? url : "";
    if (dest.size() > kMaxDestinationBytes) continue;
    auto resolved = resolve_link_target(ctx.cwd, dest);
    if (!resolved) continue;
    auto target = classify(*resolved, type == CMARK_NODE_IMAGE);
    if (!target) continue;
    // Comes after classification, so just the links that produce an entry are remembered. The
    // first use settles the kind: a page linked plainly and later shown as an image stays a
    // gallery.
    if (!seen.emplace(dest).second) continue;

    LinkedImage entry{std::string(dest), std::nullopt, std::nullopt};
    if (*target == Target::Single) {
      if (budgets.images > 0) {
        // Spent before the attempt, which bounds the number of files tried and not just the number
        // stored. Bytes are charged only on success, so a file that is too large leaves room for a
        // smaller one after it.
        --budgets.images;
        if (auto image = snapshot_linked_file(ctx, *resolved, budgets.bytes)) {
          budgets.bytes -= std::min(budgets.bytes, image->byte_size);
          entry.image = std::move(*image);
        }
      }
    } else {
      auto kind = *target == Target::Gallery ? ImageCollectionKind::Gallery : ImageCollectionKind::Bundle;
      std::vector<CollectionItem> items;
      // The error itself is dropped. The entry keeps its collection with no items, which tells a
      // failed gallery or bundle apart from a failed single image.
      if (!build_collection(ctx, *resolved, kind, budgets, items)) items.clear();
      entry.collection = ImageCollection{kind, std::move(items)};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace dovek_session_store::linked_images
