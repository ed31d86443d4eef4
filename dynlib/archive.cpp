/*
 * Loads libarchive at run time, decodes tar header blocks by hand and walks a decompressed tar
 * stream to tell what an entry's headers declare. archive() fills one table of function pointers,
 * and TarHeaders makes its library calls through it. A TarHeaders is first opened from memory or a
 * descriptor, then asked with growing positions. Each request skips forward, reads header blocks
 * and extension data, and decodes them with the functions in `tar`; `pos_` counts the decompressed
 * bytes consumed so far and ties these steps together.
 */
#include "dynlib/archive.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace dovek_dynlib {

std::expected<const Archive*, Error> archive() {
  // Runs once, even when several threads make the first call together. A failure is kept as well,
  // so later calls return the same error without another attempt to load.
  static const auto loaded = []() -> std::expected<const Archive*, Error> {
    static Archive api;
    Loader lib("libarchive.so.13");
    lib.bind(api.archive_entry_filetype, "archive_entry_filetype");
    lib.bind(api.archive_entry_hardlink, "archive_entry_hardlink");
    lib.bind(api.archive_entry_is_encrypted, "archive_entry_is_encrypted");
    lib.bind(api.archive_entry_mtime, "archive_entry_mtime");
    lib.bind(api.archive_entry_mtime_nsec, "archive_entry_mtime_nsec");
    lib.bind(api.archive_entry_pathname, "archive_entry_pathname");
    lib.bind(api.archive_entry_perm, "archive_entry_perm");
    lib.bind(api.archive_entry_size, "archive_entry_size");
    lib.bind(api.archive_entry_size_is_set, "archive_entry_size_is_set");
    lib.bind(api.archive_entry_symlink, "archive_entry_symlink");
    lib.bind(api.archive_errno, "archive_errno");
    lib.bind(api.archive_error_string, "archive_error_string");
    lib.bind(api.archive_filter_code, "archive_filter_code");
    lib.bind(api.archive_read_data, "archive_read_data");
    lib.bind(api.archive_read_free, "archive_read_free");
    lib.bind(api.archive_read_header_position, "archive_read_header_position");
    lib.bind(api.archive_read_new, "archive_read_new");
    lib.bind(api.archive_read_next_header, "archive_read_next_header");
    lib.bind(api.archive_read_open_fd, "archive_read_open_fd");
    lib.bind(api.archive_read_open_memory, "archive_read_open_memory");
    lib.bind(api.archive_read_support_filter_gzip, "archive_read_support_filter_gzip");
    lib.bind(api.archive_read_support_format_raw, "archive_read_support_format_raw");
    lib.bind(api.archive_read_support_format_tar, "archive_read_support_format_tar");
    lib.bind(api.archive_read_support_format_zip_seekable, "archive_read_support_format_zip_seekable");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    return &api;
  }();
  return loaded;
}

// Needs the warning code, EILSEQ and the message text together; any other warning gives false. The
// errno and text are those the handle holds now, so ask before making another call on `a`.
bool unconverted_name(const Archive& la, struct archive* a, int rc) {
  if (rc != ARCHIVE_WARN || la.archive_errno(a) != EILSEQ) return false;
  const char* msg = la.archive_error_string(a);
  return msg && std::string_view(msg).find("can't be converted") != std::string_view::npos;
}

namespace tar {

// Octal "0000644" gives 6*64 + 4*8 + 4 = 420. A field with no digits gives 0 when not strict and
// nothing when strict. The bytes are read as unsigned because plain char may be signed, which
// would upset the tests and sums below.
std::optional<uint64_t> number(const char* field, size_t width, bool strict) {
  const auto* f = reinterpret_cast<const unsigned char*>(field);
  uint64_t v = 0;
  if (f[0] & 0x80) {
    if (f[0] != 0x80) return std::nullopt;  // negative, or more than 64 bits
    for (size_t i = 1; i < width; ++i) {
      // If the top eight bits are in use, the next shift would push them out. Leading zero bytes
      // are fine, so a 12-byte field can hold any 64-bit value.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | f[i];
    }
    return v;
  }
  size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  bool digits = false;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i, digits = true) {
    if (v >> 61) return std::nullopt;
    v = (v << 3) | (f[i] - '0');
  }
  // Digits that run to the very end of the field need no terminator, even when strict.
  if (strict && (!digits || (i < width && f[i] != ' ' && f[i] != '\0'))) return std::nullopt;
  return v;
}

// `header` must point at a whole 512-byte block. The eight checksum bytes count as spaces, as they
// did when the sum was made. A block of zeros therefore sums to 8*32 = 256 against a stored 0 and
// does not hold.
bool checksum_holds(const char* header, bool strict) {
  auto want = number(header + 148, 8, strict);
  if (!want) return false;
  uint64_t plain = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    plain += in_field ? ' ' : static_cast<unsigned char>(header[i]);
    // A byte 0xE9 adds 233 to the plain sum but -23 here; writers have used both ways, and either
    // match is enough.
    signed_sum += in_field ? ' ' : static_cast<signed char>(header[i]);
  }
  return plain == *want || signed_sum == static_cast<int64_t>(*want);
}

// LEN counts its own digits, the space and the newline: "14 path=a.txt\n" is 14 bytes, with key
// "path" and value "a.txt". The views point into `records`, so a callback that keeps them must
// copy. Empty input gives true.
bool each_pax_record(std::string_view records,
                     const std::function<bool(std::string_view key, std::string_view value)>& record) {
  while (!records.empty()) {
    const size_t space = records.find(' ');
    uint64_t len = 0;
    auto [end, ec] = std::from_chars(records.data(), records.data() + std::min(space, records.size()), len);
    // The order matters: npos is ruled out before `space` is used as an offset, and `len` is
    // bounded before it indexes. With len at least space + 2, the subtraction below cannot wrap.
    if (ec != std::errc() || space == std::string_view::npos || end != records.data() + space || len <= space + 1 ||
        len > records.size() || records[len - 1] != '\n')
      return false;
    const std::string_view one = records.substr(space + 1, len - space - 2);
    records.remove_prefix(len);
    const size_t eq = one.find('=');
    // Splits at the first '=', so a value may hold more of them.
    if (eq == std::string_view::npos || !record(one.substr(0, eq), one.substr(eq + 1))) return false;
  }
  return true;
}

}  // namespace tar

namespace {

using tar::kBlock;
constexpr size_t kReadBuffer = 32768;
// The most libarchive takes for one extension header.
constexpr uint64_t kMaxExtension = uint64_t{1} << 20;

Error malformed() { return Error{"malformed archive"}; }

// The "LEN key=value\n" records of a PAX header that name the entry or its link target, and its
// size into `size` when given; a record libarchive would not have taken ends the look.
void pax_names(std::string_view records, DeclaredHeaders& names, std::optional<uint64_t>* size) {
  (void)tar::each_pax_record(records, [&](std::string_view key, std::string_view value) {
    // A size that is not wholly a decimal number is ignored, and of several good ones in the same
    // header the last wins.
    if (key == "size" && size) {
      uint64_t v = 0;
      auto [e, c] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (c == std::errc() && e == value.data() + value.size()) *size = v;
    }
    if (value.find('\0') == std::string_view::npos) return true;
    if (key == "path" || key == "GNU.sparse.name") names.path = std::string(value);
    if (key == "linkpath") names.link = std::string(value);
    return true;
  });
}

}  // namespace

// Keeps a reference to the table, which must outlive this object. A null handle from
// archive_read_new is reported by the open functions.
TarHeaders::TarHeaders(const Archive& la) : la_(la), a_(la.archive_read_new()) {}

TarHeaders::~TarHeaders() {
  if (a_) la_.archive_read_free(a_);
}

Error TarHeaders::error() const {
  const char* msg = la_.archive_error_string(a_);
  return Error{msg ? msg : "malformed archive"};
}

// Under the raw format the whole decompressed stream is one entry, and its header must be read
// before archive_read_data yields bytes. Anything but ARCHIVE_OK counts as failure, warnings
// included.
std::expected<void, Error> TarHeaders::opened(int rc) {
  struct archive_entry* entry = nullptr;
  if (rc != ARCHIVE_OK || la_.archive_read_next_header(a_, &entry) != ARCHIVE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, Error> TarHeaders::open_memory(std::string_view bytes) {
  if (!a_) return std::unexpected(Error{"out of memory"});
  la_.archive_read_support_filter_gzip(a_);
  // Raw instead of tar, so that the header blocks come through as plain bytes.
  la_.archive_read_support_format_raw(a_);
  return opened(la_.archive_read_open_memory(a_, bytes.data(), bytes.size()));
}

std::expected<void, Error> TarHeaders::open_fd(int fd) {
  if (!a_) return std::unexpected(Error{"out of memory"});
  la_.archive_read_support_filter_gzip(a_);
  la_.archive_read_support_format_raw(a_);
  return opened(la_.archive_read_open_fd(a_, fd, kReadBuffer));
}

// Leaves the stream just after the entry's own header block. If that entry began at 0 and holds
// 700 bytes, `pos_` is 512 and the next entry begins at 1536, so 1024 bytes are skipped. Asking
// again for a position already passed is an error.
std::expected<DeclaredHeaders, Error> TarHeaders::at(int64_t position) {
  if (position < 0 || static_cast<uint64_t>(position) < pos_) return std::unexpected(malformed());
  if (auto s = skip(static_cast<uint64_t>(position) - pos_); !s) return std::unexpected(s.error());
  DeclaredHeaders names;
  std::optional<uint64_t> pax_size;
  // libarchive follows at most 32 of them before an entry.
  for (int i = 0; i <= 32; ++i) {
    char h[kBlock];
    if (auto s = read(h, kBlock); !s) return std::unexpected(s.error());
    // Every header libarchive took holds its checksum: one that does not is a place this walk
    // lost step with libarchive's, and the archive is refused rather than judged from it.
    const char type = h[156];
    auto size = tar::number(h + 124, 12, false);
    if (!size || !tar::checksum_holds(h, false)) return std::unexpected(malformed());
    // A NUL type flag is not in this list, so it too marks the entry's own header and ends the
    // walk.
    if (std::string_view("AgKLVXx").find(type) == std::string_view::npos) {
      names.size = pax_size.value_or(*size);
      names.type = type;
      return names;
    }
    names.extensions += type;
    if (type == 'V') continue;  // a volume label: libarchive reads no data after it
    // Data fills whole blocks: 700 bytes need 324 more to reach 1024. The outer remainder turns
    // 512 into 0 when the size is already a multiple.
    const uint64_t padding = (kBlock - *size % kBlock) % kBlock;
    if (type != 'x' && type != 'X' && type != 'L' && type != 'K') {
      if (auto s = skip(*size + padding); !s) return std::unexpected(s.error());
      continue;
    }
    // Checked before the allocation, so a header cannot ask for more than 1 MiB of memory.
    if (*size > kMaxExtension) return std::unexpected(malformed());
    std::string data(static_cast<size_t>(*size), '\0');
    if (auto s = read(data.data(), data.size()); !s) return std::unexpected(s.error());
    if (auto s = skip(padding); !s) return std::unexpected(s.error());
    if (type == 'L' || type == 'K') {
      // Closing NULs are only the terminator. "a\0" is left out, while "a\0b\0" is kept as "a\0b".
      std::string_view name = data;
      while (name.ends_with('\0')) name.remove_suffix(1);
      if (name.find('\0') != std::string_view::npos) (type == 'L' ? names.path : names.link) = std::string(name);
    } else {
      // The first PAX header is the one libarchive applies last.
      pax_names(data, names, pax_size ? nullptr : &pax_size);
    }
  }
  // Reached when 33 headers in a row were all extensions.
  return std::unexpected(malformed());
}

// Fills all of `size` or fails; one library call may give less. A stream that ends early is
// malformed. `pos_` moves with each piece, so it stays true even when a later piece fails.
std::expected<void, Error> TarHeaders::read(char* out, uint64_t size) {
  while (size > 0) {
    la_ssize_t n = la_.archive_read_data(a_, out, static_cast<size_t>(std::min<uint64_t>(size, kReadBuffer)));
    if (n < 0) return std::unexpected(error());
    if (n == 0) return std::unexpected(malformed());
    out += n;
    size -= static_cast<uint64_t>(n);
    pos_ += static_cast<uint64_t>(n);
  }
  return {};
}

// The stream is only read forwards, so skipping means decompressing into a scratch buffer that is
// kept for the next skip.
std::expected<void, Error> TarHeaders::skip(uint64_t size) {
  if (scratch_.empty()) scratch_.resize(kReadBuffer);
  while (size > 0) {
    const uint64_t step = std::min<uint64_t>(size, scratch_.size());
    if (auto s = read(scratch_.data(), step); !s) return s;
    size -= step;
  }
  return {};
}

}  // namespace dovek_dynlib
