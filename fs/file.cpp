/*
 * Wraps Linux descriptor calls so that most return a value or an IoError, and repeats reads and
 * writes that a signal interrupts. An Fd owns its descriptor and closes it on destruction, while
 * functions taking a plain int leave it open for the caller. The openers for regular files open
 * without blocking, check the type on the descriptor they got, and only then switch to blocking
 * mode. Whole-file reads share one loop with a byte limit, which either waits for bytes or fails
 * when there are none yet. LineReader refills one buffer and hands out lines or pieces of lines
 * from it.
 */
#include "fs/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "fs/entry.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_fs::file {

using io::ErrorKind;
using io::IoError;

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so each
// number has one owner. Without the self check, a self-move would close the descriptor and keep
// its number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A failure to close is dropped here; a caller that must hear of it calls close() first, which
// leaves -1 and so nothing for this to do.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Fills whichever of 0, 1 and 2 are closed with /dev/null. Otherwise the next file opened would
// get such a number, and output meant for standard error, say, would land in it. The descriptors
// are opened without O_CLOEXEC, so programs started later inherit them.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as the lower ones are open by now.
    int held = ::open("/dev/null", O_RDONLY);
    // If another number came back after all, it is duplicated onto the wanted one and the extra
    // copy closed.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Makes writes to `fd` wait for a slow reader instead of failing with EAGAIN. O_NONBLOCK belongs
// to the open file, which other processes may share, so it is not simply cleared: `fd` is pointed
// at a separately opened file for the same pipe or terminal. Where that cannot be done, `fd` stays
// as it was.
void block_on_slow_reader(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return;
  // Opened through its link, a pipe or a terminal is a new open file: its mode is its own. The
  // open is non-blocking, so a named pipe without a reader refuses it rather than waiting.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  int fresh;
  do {
    // The access mode is carried over from `fd`, and O_NOCTTY keeps a terminal from becoming the
    // controlling one.
    fresh = ::open(link.c_str(), (flags & O_ACCMODE) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fresh < 0 && errno == EINTR);
  if (fresh < 0) return;
  const int fresh_flags = ::fcntl(fresh, F_GETFL);
  // Clearing the flag on `fresh` and then finding it still set on `fd` proves that they are two
  // open files. If it went from `fd` as well, they share one.
  const bool own = fresh_flags >= 0 && ::fcntl(fresh, F_SETFL, fresh_flags & ~O_NONBLOCK) == 0 &&
                   (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  if (own) {
    (void)::dup2(fresh, fd);
  } else if (fresh_flags >= 0) {
    // The same open file after all: the parent's mode is put back.
    (void)::fcntl(fresh, F_SETFL, fresh_flags);
  }
  ::close(fresh);
}

std::expected<void, IoError> Fd::close() {
  // The number is given up before closing, so neither the destructor nor a second call closes it
  // again; a second call finds -1 and succeeds.
  int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is gone on Linux; retrying could close someone else's.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
  return {};
}

// O_NONBLOCK lets the open of a named pipe return at once even when nobody writes to it. The flag
// stays set on the result, so a caller that wants waiting reads must clear it, as keep_regular
// does. Without follow_links, a symbolic link in the last component fails with ELOOP.
std::expected<Fd, IoError> open_read(const std::filesystem::path& path, OpenOptions options) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

// `flags` are passed on with only O_CLOEXEC added, so opening a named pipe can wait for its other
// end unless the caller adds O_NONBLOCK. `mode` counts only when a file is created.
std::expected<Fd, IoError> open(const std::filesystem::path& path, int flags, unsigned mode) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return Fd(fd);
}

// The file has no name in `dir` and vanishes when its last descriptor is closed, unless
// link_unnamed names it before that. `flags` must ask for writing (O_WRONLY or O_RDWR), which
// O_TMPFILE requires.
std::expected<Fd, IoError> open_unnamed(const std::filesystem::path& dir, int flags, unsigned mode) {
  return open(dir, O_TMPFILE | flags, mode);
}

std::expected<void, IoError> link_unnamed(const Fd& fd, const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Through the descriptor's link in /proc, which needs no privilege; the empty path where /proc
  // is not mounted.
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  // AT_SYMLINK_FOLLOW is needed because the /proc entry is itself a link: without it the call
  // would try to link that entry, not the open file. An existing `path` is not replaced but fails
  // with EEXIST.
  if (::linkat(AT_FDCWD, link.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // ENOENT can mean that the directory of `path` is missing or that /proc is. Only when
  // /proc/self/fd is absent too is the second way tried.
  if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return std::unexpected(IoError::last_os_error());
  if (::linkat(fd.get(), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return {};
  return std::unexpected(IoError::last_os_error());
}

// Describes the file that is open, whatever its name has come to refer to since.
std::expected<struct stat, IoError> status(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

namespace {

// Whether `fd` is a regular file; a directory fails with EISDIR when `directory_as_eisdir`,
// everything else that is not a regular file with `not_regular`.
[[nodiscard]] std::expected<struct stat, IoError> check_regular(const Fd& fd, const IoError& not_regular,
                                                                bool directory_as_eisdir) {
  auto st = status(fd);
  if (!st) return std::unexpected(st.error());
  // Directories are tested first, since the next line would report them as `not_regular` as well.
  if (directory_as_eisdir && S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular);
  return st;
}

// Keeps `fd` when it is a regular file (check_regular), then in blocking mode.
[[nodiscard]] std::expected<Fd, IoError> keep_regular(Fd fd, const IoError& not_regular, bool directory_as_eisdir) {
  // `fd` is held by value, so a refused file is closed on return.
  if (auto st = check_regular(fd, not_regular, directory_as_eisdir); !st) return std::unexpected(st.error());
  // F_SETFL replaces the whole set of status flags, so the current ones are read and only
  // O_NONBLOCK is taken out; otherwise O_APPEND, for one, would be lost.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(IoError::last_os_error());
  return fd;
}

IoError not_regular_file(const std::filesystem::path& path) {
  return IoError::custom(ErrorKind::InvalidInput, "not a regular file: " + path::path_to_text(path));
}

// Reads until the end or `max_bytes`; a descriptor that has no bytes for now is waited on when
// `wait`, and fails with EAGAIN otherwise.
[[nodiscard]] std::expected<std::string, IoError> read_up_to(int fd, uint64_t max_bytes, bool wait) {
  std::string bytes;
  char buf[65536];
  while (bytes.size() < max_bytes) {
    // Never asks for more than is left: with a limit of 70,000 and full reads, the first asks for
    // 65,536 and the second for 4,464.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes - bytes.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A descriptor handed over in non-blocking mode: wait until it has bytes, or its end.
      if (wait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        // The result of poll is not examined: a hang-up or an error wakes it too, and the read
        // that follows then gives the end or the error.
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      // What was read before the failure is dropped; the caller gets either all of it or an error.
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

bool would_wait(const IoError& e) { return e.raw_os_error() == EAGAIN || e.raw_os_error() == EWOULDBLOCK; }

}  // namespace

std::expected<Fd, IoError> open_regular(const std::filesystem::path& path, OpenOptions options) {
  return open_regular(path, not_regular_file(path), options);
}

std::expected<Fd, IoError> open_regular(const std::filesystem::path& path, const IoError& not_regular,
                                        OpenOptions options) {
  auto fd = open_read(path, options);
  if (!fd) return fd;
  return keep_regular(std::move(*fd), not_regular, /*directory_as_eisdir=*/true);
}

std::expected<Fd, IoError> open_regular_with(const std::filesystem::path& path, int flags, const IoError& not_regular,
                                             unsigned mode) {
  // O_NONBLOCK keeps a named pipe from stalling the open before its type can be checked. Opened
  // for writing only and without a reader, it fails right here with ENXIO, not with `not_regular`.
  auto fd = open(path, flags | O_NONBLOCK, mode);
  if (!fd) return fd;
  return keep_regular(std::move(*fd), not_regular, /*directory_as_eisdir=*/false);
}

std::expected<Fd, IoError> open_regular_at(const Fd& dir, const std::string& name, const IoError& not_regular) {
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  int raw;
  do {
    // The name is looked up from the open directory, so it still works if that directory is
    // renamed meanwhile. A symbolic link is followed.
    raw = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(IoError::last_os_error());
  return keep_regular(Fd(raw), not_regular, /*directory_as_eisdir=*/true);
}

std::expected<std::string, IoError> read_at_most(const Fd& fd, uint64_t max_bytes) {
  return read_at_most(fd.get(), max_bytes);
}

std::expected<std::string, IoError> read_at_most(int fd, uint64_t max_bytes) {
  return read_up_to(fd, max_bytes, /*wait=*/true);
}

// Fails with EAGAIN only if the descriptor is non-blocking, as open_read leaves it; on a blocking
// one the read itself would wait.
std::expected<std::string, IoError> read_at_most_now(const Fd& fd, uint64_t max_bytes) {
  return read_up_to(fd.get(), max_bytes, /*wait=*/false);
}

// Tells whether reading `path` to its end might not finish. Pipes, devices and sockets count as
// endless by type, and a regular file with a stated size does not. A regular file of size 0 is
// tried out by reading. A path that cannot be looked at or opened gives false, as does a
// directory.
bool reads_without_end(const std::filesystem::path& path) {
  // Looked at by path first: opening a device may do something of its own.
  auto st = dovek_fs::file::status(path);
  if (!st || S_ISDIR(st->st_mode)) return false;
  if (!S_ISREG(st->st_mode)) return true;
  // Size 0 proves nothing: files under /proc state it and still have content.
  if (st->st_size != 0) return false;
  auto fd = open_read(path);
  if (!fd) return false;
  // Checked again on the descriptor, as the name may have come to mean another file since the
  // first look.
  auto now = status(*fd);
  if (!now || S_ISDIR(now->st_mode)) return false;
  if (!S_ISREG(now->st_mode)) return true;
  constexpr uint64_t kLook = uint64_t{64} << 20;
  auto bytes = read_at_most_now(*fd, kLook + 1);
  // More than 64 MiB from a file that claims to be empty counts as endless, and so does one with
  // no bytes for now. Any other read error gives false.
  return bytes ? bytes->size() > kLook : would_wait(bytes.error());
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, ReadOptions options) {
  const IoError not_regular = options.not_regular ? *options.not_regular : not_regular_file(path);
  // Kept non-blocking, so that a file stat calls regular but that reads as a stream fails at once.
  auto fd = open_read(path, OpenOptions{options.follow_links});
  if (!fd) return std::unexpected(fd.error());
  if (auto st = check_regular(*fd, not_regular, /*directory_as_eisdir=*/true); !st) return std::unexpected(st.error());
  // The largest uint64_t stands for no limit; adding one to it would wrap to 0 and read nothing.
  // With a limit of 10, 11 bytes are asked for: 10 back is a file that fits, 11 is one too large.
  const bool bounded = options.max_bytes < std::numeric_limits<uint64_t>::max();
  // One byte past the limit tells a file at the limit from a larger one.
  auto bytes = read_at_most_now(*fd, bounded ? options.max_bytes + 1 : options.max_bytes);
  // A read that would have to wait means a stream, so it is reported as not being a regular file.
  if (!bytes) return std::unexpected(would_wait(bytes.error()) ? not_regular : bytes.error());
  if (bounded && bytes->size() > options.max_bytes) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, "file is larger than " + std::to_string(options.max_bytes) + " bytes"));
  }
  return bytes;
}

// Uses nothing but write(2), which may be called in a signal handler, and neither allocates nor
// builds an IoError. A result of 0 ends it as a failure, and so does EAGAIN, so it cannot spin.
bool write_all_in_signal(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// unlink(2) and rmdir(2) may be called in a signal handler; the plain C string spares building a
// path, which could allocate.
bool remove_file_in_signal(const char* path) noexcept { return ::unlink(path) == 0; }
bool remove_dir_in_signal(const char* path) noexcept { return ::rmdir(path) == 0; }

// Sets `written` on success and on failure alike, so the caller knows how many bytes went out
// before an error and can go on from there.
std::expected<void, IoError> write_all(int fd, std::string_view bytes, size_t* written) {
  size_t done = 0;
  auto finish = [&] {
    if (written != nullptr) *written = done;
  };
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError err = IoError::last_os_error();
      finish();
      return std::unexpected(std::move(err));
    }
    // Zero for a non-empty request would repeat forever, so it becomes an error.
    if (n == 0) {
      finish();
      return std::unexpected(IoError::custom(ErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  finish();
  return {};
}

// Resumes where write_all stopped. If 60 of 100 bytes go out before EAGAIN, `total` is 60 and the
// view keeps the last 40 for the next round, once poll reports room.
std::expected<void, IoError> write_all_waiting(int fd, std::string_view bytes, size_t* written) {
  size_t total = 0;
  std::expected<void, IoError> r;
  while (true) {
    size_t done = 0;
    r = write_all(fd, bytes, &done);
    total += done;
    bytes.remove_prefix(done);
    if (r || r.error().raw_os_error() != EAGAIN) break;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // If poll itself fails, the loop ends with `r` still holding the EAGAIN of the write.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  if (written != nullptr) *written = total;
  return r;
}

// One read, repeated only when interrupted: fewer bytes than asked for are normal, and 0 for a
// non-empty buffer is the end.
std::expected<size_t, io::IoError> read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(io::IoError::last_os_error());
  }
}

std::expected<std::string, IoError> read_bounded(const Fd& fd, uint64_t max_bytes, const IoError& too_large) {
  // One byte past the limit tells a file at the limit from a larger one.
  const bool bounded = max_bytes < std::numeric_limits<uint64_t>::max();
  auto bytes = read_at_most(fd, bounded ? max_bytes + 1 : max_bytes);
  // Without a limit this cannot be true, so that case needs no test of its own.
  if (bytes && bytes->size() > max_bytes) return std::unexpected(too_large);
  return bytes;
}

std::expected<size_t, IoError> read_at(int fd, uint64_t offset, char* buf, size_t len) {
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<uint64_t>(LLONG_MAX)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "offset does not fit a file offset"));
  }
  ssize_t n;
  do {
    // pread leaves the file position alone, so this can be mixed with sequential reads of the same
    // descriptor.
    n = ::pread(fd, buf, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<size_t>(n);
}

// Allocates `len` bytes at once, then reads until they are full or the file ends, and cuts the
// result to what came. Asked for 100 bytes at offset 50 of a 120-byte file, it returns 70 and no
// error.
std::expected<std::string, IoError> read_span_at(int fd, uint64_t offset, uint64_t len) {
  std::string out(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto n = read_at(fd, offset + got, out.data() + got, out.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Counts from `offset` up to but not including `limit`, or to the end of the file if that comes
// first.
std::expected<uint64_t, IoError> count_byte(int fd, char byte, uint64_t offset, uint64_t limit) {
  uint64_t count = 0;
  char buf[65536];
  while (offset < limit) {
    auto n = read_at(fd, offset, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - offset)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Each search starts just after the last hit and covers what is left of the block. For "a\n\n"
    // the newline is found at 1 and at 2; the third search has length 0 and ends the loop, with a
    // count of 2.
    for (const char* p = buf; (p = static_cast<const char*>(std::memchr(p, byte, buf + *n - p))) != nullptr; ++p) {
      ++count;
    }
    offset += *n;
  }
  return count;
}

// Keeps the order in which the directory gives its entries. A failure part way returns the error,
// not the names gathered so far.
std::expected<std::vector<std::string>, IoError> entry_names(const std::filesystem::path& dir) {
  auto reader = DirReader::open(dir);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = reader->next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return names;
    names.push_back(std::move((*entry)->name));
  }
}

// On Linux fsync reaches the device; there is no separate full-flush control.
std::expected<void, IoError> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Syncing a directory makes names created, renamed or removed in it last through a crash. An empty
// `dir`, which parent_path() gives for a bare file name, means the current directory; opening an
// empty path would fail.
std::expected<void, IoError> sync_dir(const std::filesystem::path& dir) {
  auto fd = open(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return full_sync(fd->get());
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Linux answers EISDIR for a directory, so it is never removed here, empty or not.
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<uint64_t, IoError> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<uint64_t>(st.st_size);
}

std::expected<void, IoError> seek(int fd, uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "offset does not fit a file offset"));
  }
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Also lengthens a file, with zero bytes. The file position does not move, even when it is now
// past the end.
std::expected<void, IoError> truncate(int fd, uint64_t len) {
  if (len > static_cast<uint64_t>(LLONG_MAX)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "length does not fit a file offset"));
  }
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Overwrites the buffer, so it may be called only when pos_ has reached end_. False means that the
// input or the allowance in left_ is used up.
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
    // Remembers the end, so that later calls return false without reading again; a terminal could
    // otherwise deliver more after its end.
    if (n == 0) left_ = 0;
    return n > 0;
  }
}

// Returns a view into the buffer, valid only until a later call refills it. A piece without a
// newline may be just the part of a line that the buffer held, and the rest follows in the next
// piece. An empty view is the end.
std::expected<std::string_view, IoError> LineReader::next_piece() {
  if (pos_ == end_) {
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::string_view();
  }
  const char* start = buf_ + pos_;
  const void* nl = std::memchr(start, '\n', end_ - pos_);
  // The newline belongs to the piece: "ab\ncd" gives "ab\n" and then "cd".
  size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1 : end_ - pos_;
  pos_ += take;
  consumed_ += take;
  return std::string_view(start, take);
}

// Joins the parts of a line across refills into `line`, its newline included. The result is 0 only
// at the end, as an empty line still counts 1; a last line without a newline is returned like any
// other.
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
  // Checked on the whole line, because a character of several bytes can be split between two
  // refills. The line is already counted and passed, so after this error the next call goes on
  // with the following one.
  if (utf8 && !dovek_text::is_valid_utf8(line)) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return line.size();
}

}  // namespace dovek_fs::file
