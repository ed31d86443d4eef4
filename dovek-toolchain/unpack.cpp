#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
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
using dovek_dynlib::tar::kBlock;
// A path extension longer than this names no path the manifest can hold.
constexpr uint64_t kMaxExtension = 65536;

IoError malformed(std::string message) { return IoError::custom(ErrorKind::InvalidData, std::move(message)); }

// The tar stream of a gzip file, inflated as it is read. Nothing past what is asked for is read,
// so the gzip trailer and any later member stay unread when the tar stream ends first.
class Inflated {
 public:
  explicit Inflated(int fd) : fd_(fd) { ready_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
  ~Inflated() { inflateEnd(&z_); }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // Up to `size` bytes; 0 once the gzip member has ended.
  [[nodiscard]] std::expected<size_t, IoError> read(char* out, size_t size) {
    if (!ready_) return std::unexpected(IoError::custom(ErrorKind::Other, "inflate could not start"));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out == size && !ended_) {
      if (z_.avail_in == 0) {
        auto n = dovek_fs::file::read_some(fd_, reinterpret_cast<char*>(input_.data()), input_.size());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(malformed("unexpected end of the gzip stream"));
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(*n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return std::unexpected(malformed(z_.msg ? std::string("gzip: ") + z_.msg : "corrupt gzip stream"));
      }
    }
    return size - z_.avail_out;
  }
  // Exactly `size` bytes: true, or false when the stream ends before the first of them.
  [[nodiscard]] std::expected<bool, IoError> read_exact(char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
      auto n = read(out + got, size - got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        if (got == 0) return false;
        return std::unexpected(malformed("truncated tar archive"));
      }
      got += *n;
    }
    return true;
  }
  [[nodiscard]] std::expected<void, IoError> skip(uint64_t size) {
    char buf[kBlock];
    while (size > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(size, sizeof buf));
      auto ok = read_exact(buf, want);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(malformed("truncated tar archive"));
      size -= want;
    }
    return {};
  }

 private:
  int fd_;
  z_stream z_{};
  bool ready_ = false, ended_ = false;
  std::array<Bytef, kArchiveInput> input_{};
};

uint64_t padded(uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

// Applies a PAX extended header's `path` and `size` records ("LEN key=value\n") to what follows.
[[nodiscard]] std::expected<void, IoError> apply_pax(std::string_view records, std::optional<std::string>& path,
                                                     std::optional<uint64_t>& size) {
  const bool whole = dovek_dynlib::tar::each_pax_record(records, [&](std::string_view key, std::string_view value) {
    if (key == "path") {
      path = std::string(value);
    } else if (key == "size") {
      uint64_t v = 0;
      auto [e, c] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (c != std::errc() || e != value.data() + value.size()) return false;
      size = v;
    }
    return true;
  });
  if (!whole) return std::unexpected(malformed("malformed PAX extended header"));
  return {};
}

// The entries of a tar stream: PAX extended and GNU long-name headers are folded into the entry
// they precede; every other header is an entry, whatever its type.
class TarEntries {
 public:
  struct Entry {
    char type = '0';
    std::string path;
    uint64_t size = 0;
    bool regular() const { return type == '0' || type == '\0'; }
  };
  explicit TarEntries(Inflated& in) : in_(in) {}

  // The next entry, none at the end-of-archive block (or a stream that ends between entries).
  // Call skip_rest() before the next one when its data was not read.
  [[nodiscard]] std::expected<std::optional<Entry>, IoError> next() {
    if (auto s = in_.skip(left_ + padding_); !s) return std::unexpected(s.error());
    left_ = padding_ = 0;
    std::optional<std::string> path;
    std::optional<uint64_t> size;
    for (;;) {
      char h[kBlock];
      auto got = in_.read_exact(h, kBlock);
      if (!got) return std::unexpected(got.error());
      if (!*got || std::all_of(h, h + kBlock, [](char c) { return c == 0; })) return std::nullopt;
      if (!dovek_dynlib::tar::checksum_holds(h, true)) return std::unexpected(malformed("damaged tar header"));
      auto header_size = dovek_dynlib::tar::number(h + 124, 12, true);
      if (!header_size) return std::unexpected(malformed("tar header size"));
      const char type = h[156];
      if (type == 'x' || type == 'L' || type == 'K') {
        if (*header_size > kMaxExtension) return std::unexpected(malformed("tar extension header too long"));
        std::string data(static_cast<size_t>(*header_size), '\0');
        auto read = in_.read_exact(data.data(), data.size());
        if (!read) return std::unexpected(read.error());
        if (!*read && !data.empty()) return std::unexpected(malformed("truncated tar archive"));
        if (auto s = in_.skip(padded(*header_size) - *header_size); !s) return std::unexpected(s.error());
        if (type == 'x') {
          if (auto ok = apply_pax(data, path, size); !ok) return std::unexpected(ok.error());
        } else if (type == 'L') {
          // The name's bytes are the data before its closing NULs; a NUL inside stays in the
          // path, which no safe path holds.
          std::string_view name = data;
          while (name.ends_with('\0')) name.remove_suffix(1);
          path = std::string(name);
        }  // 'K' names a link's target, which no regular file has
        continue;
      }
      Entry e{.type = type, .size = size.value_or(*header_size)};
      if (path) {
        e.path = std::move(*path);
      } else {
        const bool ustar = std::memcmp(h + 257,
                                       "ustar\0"
                                       "00",
                                       8) == 0;
        std::string prefix = ustar ? field(h + 345, 155) : std::string();
        e.path = prefix.empty() ? field(h, 100) : prefix + "/" + field(h, 100);
      }
      // Only a regular file's data is its own; another entry's size is what follows its header.
      left_ = e.size;
      padding_ = padded(e.size) - e.size;
      return e;
    }
  }
  // Reads the current entry's data.
  [[nodiscard]] std::expected<size_t, IoError> read(char* buf, size_t size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size, left_));
    if (want == 0) return 0;
    auto n = in_.read(buf, want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(malformed("truncated tar archive"));
    left_ -= *n;
    return *n;
  }

 private:
  Inflated& in_;
  uint64_t left_ = 0, padding_ = 0;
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
  auto file = store::open_regular(archive_path, O_RDONLY | O_NOFOLLOW);
  if (!file) return std::unexpected(file.error());
  Inflated inflated(file->get());
  TarEntries entries(inflated);
  std::set<std::string> seen;
  size_t count = 0;
  while (true) {
    if (cancel.is_cancelled()) return std::unexpected(Error(Error::Cancelled{}));
    auto next = entries.next();
    if (!next) return std::unexpected(Error::io(next.error()));
    if (!*next) break;
    const auto& entry = **next;
    if (!entry.regular()) return std::unexpected(Error::invalid("archive must contain regular files only"));
    const std::string& path = entry.path;
    if (!dovek_text::is_valid_utf8(path)) return std::unexpected(Error::invalid("archive path"));
    if (!manifest::safe_path(path) || !seen.insert(path).second)
      return std::unexpected(Error::invalid("duplicate or unsafe archive path"));
    ++count;
    auto listed = m.files.find(path);
    if (listed == m.files.end()) return std::unexpected(Error::invalid("unexpected archive file"));
    if (entry.size != listed->second.size) return std::unexpected(Error::invalid("archive file size"));
    const fsys::path target = dest / path;
    if (!target.has_parent_path()) return std::unexpected(Error::invalid("archive parent"));
    std::error_code ec;
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::io(IoError::from_errno(ec.value())));
    auto out = dovek_fs::file::open(target, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (!out) return std::unexpected(Error::io(out.error()));
    ByteSource data = [&](char* buf, size_t size) { return entries.read(buf, size); };
    if (auto c = copy_bounded(data, out->get(), listed->second.size, cancel); !c) return c;
    if (auto c = out->close(); !c) return std::unexpected(Error::io(c.error()));
    mode_t mode = listed->second.executable ? 0700 : 0600;
    if (auto ok = dovek_fs::file::set_mode(target, mode); !ok) return std::unexpected(Error::io(ok.error()));
  }
  if (count != m.files.size()) return std::unexpected(Error::invalid("missing archive file"));
  return store::verify_installed(dest, m);
}

}  // namespace dovek_toolchain::install
