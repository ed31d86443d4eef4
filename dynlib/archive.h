#pragma once

// libarchive: zip bundles of screenshots, the toolchain's tar archives and the desktop engine's
// module archive.

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dynlib/library.h"

namespace dovek_dynlib {

struct Archive {
  decltype(&::archive_entry_filetype) archive_entry_filetype;
  decltype(&::archive_entry_hardlink) archive_entry_hardlink;
  decltype(&::archive_entry_is_encrypted) archive_entry_is_encrypted;
  decltype(&::archive_entry_mtime) archive_entry_mtime;
  decltype(&::archive_entry_mtime_nsec) archive_entry_mtime_nsec;
  decltype(&::archive_entry_pathname) archive_entry_pathname;
  decltype(&::archive_entry_perm) archive_entry_perm;
  decltype(&::archive_entry_size) archive_entry_size;
  decltype(&::archive_entry_size_is_set) archive_entry_size_is_set;
  decltype(&::archive_entry_symlink) archive_entry_symlink;
  decltype(&::archive_errno) archive_errno;
  decltype(&::archive_error_string) archive_error_string;
  decltype(&::archive_filter_code) archive_filter_code;
  decltype(&::archive_read_data) archive_read_data;
  decltype(&::archive_read_free) archive_read_free;
  decltype(&::archive_read_header_position) archive_read_header_position;
  decltype(&::archive_read_new) archive_read_new;
  decltype(&::archive_read_next_header) archive_read_next_header;
  decltype(&::archive_read_open_fd) archive_read_open_fd;
  decltype(&::archive_read_open_memory) archive_read_open_memory;
  decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip;
  decltype(&::archive_read_support_format_raw) archive_read_support_format_raw;
  decltype(&::archive_read_support_format_tar) archive_read_support_format_tar;
  decltype(&::archive_read_support_format_zip_seekable) archive_read_support_format_zip_seekable;
};

// libarchive.so.13, opened on the first call.
[[nodiscard]] std::expected<const Archive*, Error> archive();

// Whether `rc`, what archive_read_next_header answered, is only the warning that a header's UTF-8
// names could not be turned into the process's locale, which is plain C: the entry still carries
// the names' bytes as written, and the caller's path checks judge those.
[[nodiscard]] bool unconverted_name(const Archive& la, struct archive* a, int rc);

// The fields of a tar header block, for every reader of tar headers.
namespace tar {
inline constexpr size_t kBlock = 512;
// A number field: octal digits after any spaces, or base-256 when its high bit is set. `strict`
// also wants a digit, and a space or NUL after the digits; libarchive takes what the digits give.
[[nodiscard]] std::optional<uint64_t> number(const char* field, size_t width, bool strict);
// Whether a header block's checksum holds, its bytes summed unsigned or signed.
[[nodiscard]] bool checksum_holds(const char* header, bool strict);
// Hands each "LEN key=value\n" record of a PAX header to `record` in order; false at the first
// record not of that form, or that `record` refuses.
[[nodiscard]] bool each_pax_record(std::string_view records,
                                   const std::function<bool(std::string_view key, std::string_view value)>& record);
}  // namespace tar

// What a tar entry's own headers declare where libarchive hands on something else. The names of
// its extension headers are kept only when one holds a NUL: libarchive reads PAX values and GNU
// long names as C strings, so it hands such a name on cut short at the NUL, and the cut name
// would pass every later check. The size is the header's (or its PAX record's), which libarchive
// reports as 0 for a folder or a link whatever the header says. The type is the header's own
// flag, which libarchive folds into a regular file for a contiguous ('7') or sparse ('S') one.
// The extensions are the type flags of the headers libarchive read before the entry's own, in
// order: PAX ('x', 'X', global 'g'), GNU long names ('L', 'K'), volume labels ('V'), ACLs ('A').
struct DeclaredHeaders {
  std::optional<std::string> path, link;
  uint64_t size = 0;
  char type = '\0';
  std::string extensions;
};

// The decompressed stream of a gzip-compressed tar, read alongside libarchive's own reading of
// its entries and looked at only where an entry's headers begin. Its failures carry libarchive's
// text, or "malformed archive" where the headers are not what libarchive took.
class TarHeaders {
 public:
  explicit TarHeaders(const Archive& la);
  ~TarHeaders();
  TarHeaders(const TarHeaders&) = delete;
  TarHeaders& operator=(const TarHeaders&) = delete;

  // The archive as bytes the caller keeps while this reads them.
  [[nodiscard]] std::expected<void, Error> open_memory(std::string_view bytes);
  // The archive read from `fd`'s current offset on; the caller keeps the descriptor open and
  // reads it through nothing else (a second descriptor of the same file serves the other reader).
  [[nodiscard]] std::expected<void, Error> open_fd(int fd);

  // What the headers that begin at `position` of the stream declare, the start of the entry
  // libarchive has just read (archive_read_header_position). Positions only grow, so the stream
  // is read once.
  [[nodiscard]] std::expected<DeclaredHeaders, Error> at(int64_t position);

 private:
  [[nodiscard]] std::expected<void, Error> opened(int rc);
  [[nodiscard]] std::expected<void, Error> read(char* out, uint64_t size);
  [[nodiscard]] std::expected<void, Error> skip(uint64_t size);
  [[nodiscard]] Error error() const;

  const Archive& la_;
  struct archive* a_ = nullptr;
  uint64_t pos_ = 0;
  std::string scratch_;
};

}  // namespace dovek_dynlib
