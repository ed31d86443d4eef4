/*
 * Wraps file system calls so that failures come back as values carrying the errno of the failed
 * call. Paths are checked for an embedded NUL before they reach the system, and errno is read
 * straight after the failure, before another call can overwrite it. Temporary names, the rename
 * fallback and directory reading add loops or second attempts of their own. DirReader owns its
 * directory stream and closes it when destroyed or assigned over.
 */
#include "fs/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>

namespace dovek_fs::file {

using io::ErrorKind;
using io::IoError;

namespace {

// A C string ends at its first NUL, so without this check a path "a\0b" would silently act on "a".
[[nodiscard]] std::expected<void, IoError> refuse_nul(const std::filesystem::path& p) {
  if (p.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return {};
}

// Takes the result of the system call directly as its argument, so nothing runs in between that
// could change errno.
[[nodiscard]] std::expected<void, IoError> done_or_errno(int rc) {
  if (rc != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

// Follows symbolic links, so a link whose target is missing fails here while symlink_status still
// describes the link.
std::expected<struct stat, IoError> status(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

std::expected<struct stat, IoError> symlink_status(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::last_os_error());
  return st;
}

// Gives nanoseconds since the epoch, for a link those of the link itself. On a file system that
// keeps no creation time it is the modification time, which later writes move.
std::expected<int64_t, IoError> creation_time(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  // The returned mask says which fields were filled in; asking for the creation time does not
  // guarantee it. A time of 2 s and 5 ns becomes 2000000005.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::expected<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = refuse_nul(from); !ok) return ok;
  if (auto ok = refuse_nul(to); !ok) return ok;
  return done_or_errno(::rename(from.c_str(), to.c_str()));
}

std::expected<void, IoError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto ok = refuse_nul(from); !ok) return ok;
  if (auto ok = refuse_nul(to); !ok) return ok;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two errors can mean that the file system or the kernel lacks the flag. Others, such as
  // EEXIST for a taken name, are the answer itself and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::last_os_error());
  // link also fails when `to` exists, so nothing is replaced here either. For a moment both names
  // lead to the file, and directories cannot take this way because they cannot be hard linked.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  ::unlink(from.c_str());
  return {};
}

// Both names must exist; they change places in one step. There is no fallback, since a series of
// plain renames would show a state in between.
std::expected<void, IoError> exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (auto ok = refuse_nul(a); !ok) return ok;
  if (auto ok = refuse_nul(b); !ok) return ok;
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(IoError::last_os_error());
  return {};
}

// `target` is stored as text and need not exist. A relative one is resolved from the directory
// that holds the link, not from the current directory.
std::expected<void, IoError> make_symlink(const std::filesystem::path& target, const std::filesystem::path& name) {
  if (auto ok = refuse_nul(target); !ok) return ok;
  if (auto ok = refuse_nul(name); !ok) return ok;
  if (::symlink(target.c_str(), name.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// On Linux link does not follow `existing` when it is a symbolic link: the new name then belongs
// to the link itself.
std::expected<void, IoError> hard_link(const std::filesystem::path& existing, const std::filesystem::path& name) {
  if (auto ok = refuse_nul(existing); !ok) return ok;
  if (auto ok = refuse_nul(name); !ok) return ok;
  return done_or_errno(::link(existing.c_str(), name.c_str()));
}

// The umask still applies: 0777 under umask 022 makes a directory with 0755. An existing path is
// an error.
std::expected<void, IoError> make_dir(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  return done_or_errno(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

std::expected<void, IoError> make_fifo(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  return done_or_errno(::mkfifo(path.c_str(), static_cast<mode_t>(mode)));
}

std::expected<void, IoError> remove_dir(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  return done_or_errno(::rmdir(path.c_str()));
}

std::expected<void, IoError> remove_dir_all(const std::filesystem::path& path) {
  auto st = file::symlink_status(path);
  if (!st) return std::unexpected(st.error());
  // Removes only the link, never the tree it points to.
  if (S_ISLNK(st->st_mode)) return remove_file(path);
  // remove_all would delete a plain file as well, and would count a missing path as success; the
  // checks here turn both into errors.
  if (!S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

std::expected<std::filesystem::path, IoError> temp_root() {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  // The temporary directory may be configured as a relative path; making it absolute keeps it
  // valid after a change of the current directory. One test of `ec` below covers both calls.
  if (!ec) root = std::filesystem::absolute(root, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return root;
}

// `prefix` is plain text, not a directory: "/tmp/run-" gives "/tmp/run-" and six more characters.
// mkdtemp writes these into the string, hence the copy, and creates the directory with mode 0700.
std::expected<std::filesystem::path, IoError> make_temp_dir(const std::filesystem::path& prefix) {
  if (auto ok = refuse_nul(prefix); !ok) return std::unexpected(ok.error());
  std::string name = prefix.native() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(IoError::last_os_error());
  return std::filesystem::path(std::move(name));
}

std::expected<TempFile, IoError> make_temp_file(const std::filesystem::path& dir, int flags, unsigned mode) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so no lock is needed. Uniqueness does not rest on it: a forked child
  // may draw the same names as its parent, and O_EXCL below settles who gets one.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % kAlphabet.size()];
    std::filesystem::path path = dir / name;
    // O_EXCL makes creation fail when the name exists, even as a dangling link, so the file opened
    // is always a new one.
    auto fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd) return TempFile{std::move(*fd), std::move(path)};
    // Only a taken name is worth another try; a missing directory, say, would fail the same way
    // with each name.
    if (fd.error().kind() != ErrorKind::AlreadyExists) return std::unexpected(std::move(fd.error()));
  }
  return std::unexpected(IoError::custom(ErrorKind::AlreadyExists, "too many temporary files exist"));
}

std::expected<void, IoError> set_mode(const std::filesystem::path& path, unsigned mode) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  while (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// Works on the open file, whatever its name leads to by now. Like chmod, fchmod ignores the umask,
// so the mode is exact.
std::expected<void, IoError> set_mode(const Fd& fd, unsigned mode) {
  while (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> set_modified(const Fd& fd, int64_t seconds, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is. `nanoseconds` has to be within 0 to 999999999, or futimens
  // fails.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(nanoseconds);
  return done_or_errno(::futimens(fd.get(), times));
}

// access judges by the real user and group, not the effective ones, which differ in a setuid
// program.
std::expected<void, IoError> check_access(const std::filesystem::path& path, int mode) {
  if (auto ok = refuse_nul(path); !ok) return ok;
  return done_or_errno(::access(path.c_str(), mode));
}

// Directories often carry the execute bit too, hence the test for a regular file. Any error counts
// as false.
bool is_executable_file(const std::filesystem::path& path) {
  // Qualified: std::filesystem::status is found through the argument too.
  auto st = file::status(path);
  return st && S_ISREG(st->st_mode) && check_access(path, X_OK);
}

std::expected<std::filesystem::path, IoError> read_link(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  std::string buf(256, '\0');
  for (;;) {
    // readlink adds no terminator and does not say that it cut the target; the count is all there
    // is to go by.
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    // A full buffer may have cut the target: try again with a larger one.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buf));
    }
    // A target of exactly 256 bytes fills the first buffer, so it is read again with 512.
    buf.resize(buf.size() * 2);
  }
}

// Every part of the path must exist. realpath requires room for PATH_MAX bytes in the buffer it is
// given.
std::expected<std::filesystem::path, IoError> real_path(const std::filesystem::path& path) {
  if (auto ok = refuse_nul(path); !ok) return std::unexpected(ok.error());
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::unexpected(IoError::last_os_error());
  return std::filesystem::path(buf);
}

std::expected<DirReader, IoError> DirReader::open(const std::filesystem::path& dir) {
  if (auto ok = refuse_nul(dir); !ok) return std::unexpected(ok.error());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(IoError::last_os_error());
  return DirReader(d);
}

DirReader& DirReader::operator=(DirReader&& other) noexcept {
  // Without this test, assigning a reader to itself would close its stream and then keep the
  // closed pointer.
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirReader::~DirReader() {
  // Null after a move, when the stream belongs to another reader.
  if (dir_ != nullptr) ::closedir(dir_);
}

std::expected<std::optional<DirEntry>, IoError> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(IoError::last_os_error());
      return std::nullopt;
    }
    std::string_view name = e->d_name;
    // The name is copied because the next readdir may overwrite the entry. Some file systems
    // report the type as DT_UNKNOWN, so a caller that needs it must be ready to ask
    // symlink_status.
    if (name != "." && name != "..") return DirEntry{std::string(name), e->d_type};
  }
}

}  // namespace dovek_fs::file
