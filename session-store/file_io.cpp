#include "session-store/file_io.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "formats/json_write.h"
#include "fs/atomic.h"
#include "fs/path.h"

namespace dovek_session_store::file_io {

using dovek_fs::io::ErrorKind;

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<Fd, IoError> open(const std::filesystem::path& p, int flags, mode_t mode) {
  if (p.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  int fd;
  do {
    fd = ::open(p.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// On Linux fsync reaches the device; there is no separate full-flush control.
std::expected<void, IoError> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return full_sync(fd->get());
}

std::expected<uint64_t, IoError> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, IoError> truncate(int fd, uint64_t len) {
  if (len > static_cast<uint64_t>(LLONG_MAX)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "length does not fit a file offset"));
  }
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::string, IoError> read_bounded(int fd, uint64_t max, const IoError& too_large) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return std::unexpected(too_large);
  }
}

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir) {
  if (auto up = dovek_fs::path::parent(root); up && !up->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*up, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  if (auto r = dovek_fs::atomic::ensure_private_dir(root); !r) return r;
  auto rc = dovek_fs::path::components(root);
  auto dc = dovek_fs::path::components(dir);
  if (dc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), dc.begin())) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "directory is not under the state root"));
  }
  std::filesystem::path at = root;
  for (size_t i = rc.size(); i < dc.size(); ++i) {
    at /= dc[i];
    if (auto r = dovek_fs::atomic::ensure_private_dir(at); !r) return r;
  }
  return {};
}

std::expected<bool, IoError> LineReader::fill() {
  if (left_ == 0) return false;
  size_t want = sizeof buf_;
  if (left_ < want) want = static_cast<size_t>(left_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    left_ -= end_;
    if (n == 0) left_ = 0;
    return n > 0;
  }
}

std::expected<size_t, IoError> LineReader::next(std::string& line, bool utf8) {
  line.clear();
  for (;;) {
    if (pos_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
    line.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  consumed_ += line.size();
  if (utf8 && !dovek_text::is_valid_utf8(line)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return line.size();
}

}  // namespace dovek_session_store::file_io
