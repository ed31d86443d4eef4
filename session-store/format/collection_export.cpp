/*
 * Builds one HTML page or zip archive in memory and writes it to the sidecar directory of the
 * transcript. The images are read in order against one shared byte budget, and each becomes either
 * a figure with a data URI or an entry of the ZipWriter. The bytes depend on nothing but the
 * collection and its images, so their SHA-256 can serve as the file name and a repeated export
 * gives the same path. An error while reading returns before the write, so no partial export
 * appears.
 */
#include "session-store/format/collection_export.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "formats/base64.h"
#include "formats/digest.h"
#include "fs/atomic.h"
#include "session-store/image.h"
#include "text/text.h"
#include "text/unicode_class.h"
#include "text/utf8.h"

namespace dovek_session_store::format {

namespace {

using dovek_fs::io::IoError;

// The policy admits only data: images and inline styles, so the page loads nothing from elsewhere.
// This text is part of the digest; changing it gives the same gallery a new file name.
constexpr std::string_view kHead =
    "<!doctype html><meta charset=utf-8><meta name=viewport content='width=device-width'><meta "
    "http-equiv='Content-Security-Policy' content=\"default-src 'none'; img-src data:; style-src "
    "'unsafe-inline'\"><title>Screenshot gallery</title><style>body{font:1rem "
    "system-ui}img{max-width:100%;height:auto}figure{margin:1rem}</style>";

// The first `n` characters of `s` (whole UTF-8 sequences).
void append_escaped(std::string& out, std::string_view s) {
  // Apostrophes stay as they are, because the caption goes into a double-quoted attribute and into
  // element text, where they end nothing.
  dovek_text::append_markup_escaped(out, s, /*apostrophe=*/false);
}

uint32_t crc32(std::string_view bytes) {
  // Built once, on the first call. Entry i is byte i put through eight shift steps, so the loop
  // below handles a whole byte with one look-up. Empty input gives 0, as the start value and the
  // final inversion cancel out.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Shifts put the low byte first whatever the byte order of the host. Bits above 16 are dropped:
// 0x12345 is written as 45 23.
void le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xFFFF);
  le16(out, v >> 16);
}

// "NN-<name>" with every character but letters, digits, ".", "_", "-" and space made "_".
std::string entry_name(size_t position, const PersistedImage& image) {
  char prefix[24];  // room for any size_t
  // The position keeps entry names distinct when two images share a name: "01-a.png", "02-a.png".
  // With two digits and at most 32 items, sorting by name also keeps the collection order.
  std::snprintf(prefix, sizeof prefix, "%02zu-", position);
  std::string out = prefix;
  // The limit counts characters of the original name, without the prefix: 200 letters give an
  // entry name of 163.
  std::string_view name = dovek_text::first_chars(image.name ? std::string_view(*image.name) : "image", 160);
  for (size_t i = 0; i < name.size();) {
    auto d = dovek_text::decode(name, i);
    // Letters of other scripts are kept, while "/" and ":" are not, so an entry name has no path
    // separator. Replacement works on a decoded character, so a four-byte emoji becomes one "_".
    bool keep = d.c == '.' || d.c == '_' || d.c == '-' || d.c == ' ' ||
                (d.c != dovek_text::kReplacement && dovek_text::is_alphanumeric(d.c));
    if (keep) {
      out.append(name.substr(i, d.len));
    } else {
      out.push_back('_');
    }
    i += d.len;
  }
  return out;
}

// A stored (uncompressed) zip with fixed times and attributes: the same entries give the same
// bytes.
class ZipWriter {
 public:
  // Writes the local header and data to out_ and the matching directory record to central_; flags,
  // CRC, sizes and name must agree in both. The 32-bit sizes and offsets suffice because of the
  // item limit and byte budget of the export.
  void add(const std::string& name, std::string_view data) {
    bool utf8 = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    // This bit marks the name as UTF-8; plain ASCII names leave it clear.
    uint32_t flags = utf8 ? 0x0800 : 0;
    uint32_t crc = crc32(data);
    auto size = static_cast<uint32_t>(data.size());
    // Must be taken before the header is appended, since the directory record points at the start
    // of that header.
    auto offset = static_cast<uint32_t>(out_.size());
    le32(out_, 0x04034b50);
    le16(out_, 20);  // version needed
    le16(out_, flags);
    le16(out_, 0);       // stored
    le16(out_, 0);       // time 00:00:00
    le16(out_, 0x0021);  // date 1980-01-01
    le32(out_, crc);
    le32(out_, size);
    le32(out_, size);
    le16(out_, static_cast<uint32_t>(name.size()));
    le16(out_, 0);
    out_ += name;
    out_.append(data);

    le32(central_, 0x02014b50);
    le16(central_, (3u << 8) | 20);  // made by Unix
    le16(central_, 20);
    le16(central_, flags);
    le16(central_, 0);
    le16(central_, 0);
    le16(central_, 0x0021);
    le32(central_, crc);
    le32(central_, size);
    le32(central_, size);
    le16(central_, static_cast<uint32_t>(name.size()));
    le16(central_, 0);  // extra
    le16(central_, 0);  // comment
    le16(central_, 0);  // disk
    le16(central_, 0);  // internal attributes
    // The upper half of this field holds a Unix mode, a regular file with 0644, as announced by
    // "made by Unix" above.
    le32(central_, (0100644u) << 16);
    le32(central_, offset);
    central_ += name;
    ++entries_;
  }

  std::string finish() && {
    // Both values are read before the directory is appended, as the end record needs to know where
    // it begins. The rvalue qualifier marks the writer as used up: out_ is moved away.
    auto offset = static_cast<uint32_t>(out_.size());
    auto size = static_cast<uint32_t>(central_.size());
    out_ += central_;
    le32(out_, 0x06054b50);
    le16(out_, 0);
    le16(out_, 0);
    le16(out_, entries_);
    le16(out_, entries_);
    le32(out_, size);
    le32(out_, offset);
    le16(out_, 0);
    return std::move(out_);
  }

 private:
  std::string out_, central_;
  uint32_t entries_ = 0;
};

}  // namespace

std::expected<std::filesystem::path, IoError> export_collection(const ImageCollection& collection,
                                                                const std::filesystem::path& transcript) {
  if (collection.items.empty() || collection.items.size() > kMaxCollectionItems) {
    return std::unexpected(invalid_collection_error());
  }
  // Declared outside the loop, so the limit covers the collection as a whole and not a single
  // image.
  uint64_t budget = kCollectionBudgetBytes;
  bool gallery = collection.kind == ImageCollectionKind::Gallery;
  std::string out;
  ZipWriter zip;
  if (gallery) out = kHead;
  for (size_t i = 0; i < collection.items.size(); ++i) {
    const CollectionItem& item = collection.items[i];
    auto bytes = image::read_collection_item(transcript, item, budget);
    if (!bytes) return std::unexpected(bytes.error());
    if (!gallery) {
      zip.add(entry_name(i + 1, item.image), *bytes);
      continue;
    }
    std::string caption;
    // Cutting before escaping keeps the cut from splitting an entity such as `&amp;`, and the 256
    // counts what the reader sees.
    append_escaped(caption, dovek_text::first_chars(item.caption, 256));
    out += "<figure><img alt=\"" + caption + "\" src=\"data:" + item.image.mime + ";base64,";
    dovek_formats::append_base64(out, *bytes);
    out += "\"><figcaption>" + caption + "</figcaption></figure>";
  }
  if (!gallery) out = std::move(zip).finish();
  // The digest is taken over the finished bytes, so this has to follow finish().
  std::filesystem::path target =
      image::sidecar_dir(transcript) / (dovek_formats::sha256_hex(out) + (gallery ? ".html" : ".zip"));
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(target, out); !ok) {
    return std::unexpected(ok.error().error);
  }
  return target;
}

}  // namespace dovek_session_store::format
