#include "dynlib/archive.h"

#include <cerrno>
#include <string_view>

namespace dovek_dynlib {

std::expected<const Archive*, Error> archive() {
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

bool unconverted_name(const Archive& la, struct archive* a, int rc) {
  if (rc != ARCHIVE_WARN || la.archive_errno(a) != EILSEQ) return false;
  const char* msg = la.archive_error_string(a);
  return msg && std::string_view(msg).find("can't be converted") != std::string_view::npos;
}

}  // namespace dovek_dynlib
