#pragma once

// libarchive: zip bundles of screenshots, the toolchain's tar archives and the desktop engine's
// module archive.

#include <archive.h>
#include <archive_entry.h>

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

}  // namespace dovek_dynlib
