#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "dovek-toolchain/install.h"
#include "dovek-toolchain/manifest.h"
#include "dynlib/archive.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "text/utf8.h"

namespace dovek_toolchain::install {

namespace fsys = std::filesystem;
using dovek_fs::io::ErrorKind;
using dovek_fs::io::IoError;

namespace {

constexpr size_t kCopyBuffer = 65536;
constexpr size_t kArchiveInput = 32768;

struct ArchiveReader {
  explicit ArchiveReader(const dovek_dynlib::Archive& lib) : la(lib) {}
  const dovek_dynlib::Archive& la;
  struct archive* a = la.archive_read_new();
  ~ArchiveReader() { la.archive_read_free(a); }
  [[nodiscard]] Error error() const {
    int err = la.archive_errno(a);
    const char* msg = la.archive_error_string(a);
    if (err > 0 && err < 4096 && !msg) return Error::io(IoError::from_errno(err));
    return Error::io(IoError::custom(ErrorKind::InvalidData, msg ? msg : "malformed archive"));
  }
};

}  // namespace

std::expected<void, Error> copy_bounded(const ByteSource& source, int dest, uint64_t expected,
                                        const CancelToken& cancel) {
  std::string buf(kCopyBuffer, '\0');
  uint64_t total = 0;
  while (true) {
    if (cancel.is_cancelled()) return std::unexpected(Error(Error::Cancelled{}));
    uint64_t allowance = expected + 1 - total;
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, allowance));
    auto n = source(buf.data(), want);
    if (!n) return std::unexpected(Error::io(n.error()));
    if (*n == 0) break;
    total += *n;
    if (total > expected) return std::unexpected(Error::invalid("expanded file size"));
    size_t written = 0;
    if (auto w = dovek_fs::file::write_all(dest, std::string_view(buf.data(), *n), &written); !w)
      return std::unexpected(Error::io(w.error()));
  }
  if (total != expected) return std::unexpected(Error::invalid("truncated file"));
  return {};
}

std::expected<void, Error> unpack(const fsys::path& archive_path, const fsys::path& dest, const manifest::Manifest& m,
                                  const CancelToken& cancel) {
  auto file = dovek_fs::file::open(archive_path, O_RDONLY);
  if (!file) return std::unexpected(Error::io(file.error()));
  auto lib = dovek_dynlib::archive();
  if (!lib) return std::unexpected(Error::io(IoError::custom(ErrorKind::Other, lib.error().message)));
  const dovek_dynlib::Archive& la = **lib;
  ArchiveReader r(la);
  la.archive_read_support_filter_gzip(r.a);
  la.archive_read_support_format_tar(r.a);
  if (la.archive_read_open_fd(r.a, file->get(), kArchiveInput) != ARCHIVE_OK) return std::unexpected(r.error());
  std::set<std::string> seen;
  size_t count = 0;
  while (true) {
    if (cancel.is_cancelled()) return std::unexpected(Error(Error::Cancelled{}));
    struct archive_entry* entry = nullptr;
    int rc = la.archive_read_next_header(r.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return std::unexpected(r.error());
    if (la.archive_entry_filetype(entry) != AE_IFREG || la.archive_entry_hardlink(entry) != nullptr ||
        la.archive_entry_symlink(entry) != nullptr)
      return std::unexpected(Error::invalid("archive must contain regular files only"));
    const char* raw = la.archive_entry_pathname(entry);
    std::string path = raw ? raw : "";
    if (!dovek_text::is_valid_utf8(path)) return std::unexpected(Error::invalid("archive path"));
    if (!manifest::safe_path(path) || !seen.insert(path).second)
      return std::unexpected(Error::invalid("duplicate or unsafe archive path"));
    ++count;
    auto listed = m.files.find(path);
    if (listed == m.files.end()) return std::unexpected(Error::invalid("unexpected archive file"));
    if (!la.archive_entry_size_is_set(entry) ||
        static_cast<uint64_t>(la.archive_entry_size(entry)) != listed->second.size)
      return std::unexpected(Error::invalid("archive file size"));
    const fsys::path target = dest / path;
    if (!target.has_parent_path()) return std::unexpected(Error::invalid("archive parent"));
    std::error_code ec;
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
    auto out = dovek_fs::file::open(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) return std::unexpected(Error::io(out.error()));
    ByteSource data = [&](char* buf, size_t size) -> std::expected<size_t, IoError> {
      la_ssize_t n = la.archive_read_data(r.a, buf, size);
      if (n < 0) {
        const char* msg = la.archive_error_string(r.a);
        return std::unexpected(IoError::custom(ErrorKind::InvalidData, msg ? msg : "malformed archive"));
      }
      return static_cast<size_t>(n);
    };
    if (auto c = copy_bounded(data, out->get(), listed->second.size, cancel); !c) return c;
    if (auto c = out->close(); !c) return std::unexpected(Error::io(c.error()));
    mode_t mode = listed->second.executable ? 0700 : 0600;
    if (auto ok = dovek_fs::file::set_mode(target, mode); !ok) return std::unexpected(Error::io(ok.error()));
  }
  if (count != m.files.size()) return std::unexpected(Error::invalid("missing archive file"));
  return store::verify_installed(dest, m);
}

}  // namespace dovek_toolchain::install
