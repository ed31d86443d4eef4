#include "fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "formats/uuid.h"
#include "fs/file.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_fs::atomic {

namespace {

using io::ErrorKind;
using io::IoError;

[[nodiscard]] std::expected<const char*, IoError> c_path(const std::filesystem::path& p) {
  if (p.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  return p.c_str();
}

[[nodiscard]] std::expected<void, IoError> chmod_retrying(const char* p, mode_t mode) {
  while (::chmod(p, mode) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
  return {};
}

int open_retrying(const char* p, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(p, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates `tmp` exclusively, writes, syncs and closes it. Removes it again on failure. With
// `exact_mode` the file gets `mode` whatever the umask.
[[nodiscard]] std::expected<void, IoError> write_temp(const std::filesystem::path& tmp, std::string_view bytes,
                                                      mode_t mode, bool exact_mode) {
  auto cp = c_path(tmp);
  if (!cp) return std::unexpected(cp.error());
  file::Fd fd(open_retrying(*cp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  std::expected<void, IoError> r;
  if (exact_mode && ::fchmod(fd.get(), mode) != 0) r = std::unexpected(IoError::last_os_error());
  if (r) r = file::write_all(fd.get(), bytes);
  if (r) r = file::full_sync(fd.get());
  if (auto closed = fd.close(); !closed && r) r = closed;
  if (!r) ::unlink(*cp);
  return r;
}

[[nodiscard]] std::expected<void, IoError> rename_over(const std::filesystem::path& tmp,
                                                       const std::filesystem::path& target) {
  auto to = c_path(target);
  if (!to) return std::unexpected(to.error());
  if (::rename(tmp.c_str(), *to) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path beside(const std::filesystem::path& target, const std::string& name) {
  std::optional<std::filesystem::path> dir = path::parent(target);
  if (!dir || dir->empty()) return name;
  return *dir / name;
}

// Ours with the mode already: a chmod would change nothing, and on a directory it takes the
// lock that every file made, renamed or removed in it takes too.
bool already_private(const struct stat& st, mode_t mode) {
  return (st.st_mode & 07777) == mode && st.st_uid == ::geteuid();
}

// ".{name}.{pid}-{uuid}.tmp": unique per write, hidden, beside the target. Without a random
// source there is no safe name, and the write fails before touching anything.
[[nodiscard]] std::expected<std::string, IoError> temp_name(const std::string& name) {
  auto uuid = dovek_formats::Uuid::v4();
  if (!uuid) return std::unexpected(IoError::custom(ErrorKind::Other, uuid.error().message));
  return "." + name + "." + std::to_string(::getpid()) + "-" + uuid->to_string() + ".tmp";
}

}  // namespace

std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& p) {
  auto cp = c_path(p);
  if (!cp) return std::unexpected(cp.error());
  // A second pass only when another process created the path between our look and our mkdir.
  for (int pass = 0;; ++pass) {
    struct stat st;
    if (::lstat(*cp, &st) == 0) {
      if (S_ISDIR(st.st_mode))
        return already_private(st, kPrivateDirMode) ? std::expected<void, IoError>()
                                                    : chmod_retrying(*cp, kPrivateDirMode);
      return std::unexpected(IoError::custom(ErrorKind::InvalidData,
                                             "private directory path is not a directory: " + path::path_to_text(p)));
    }
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    if (::mkdir(*cp, 0777) == 0) return chmod_retrying(*cp, kPrivateDirMode);
    if (errno != EEXIST || pass > 0) return std::unexpected(IoError::last_os_error());
  }
}

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir) {
  if (auto up = path::parent(root); up && !up->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*up, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  }
  if (auto r = ensure_private_dir(root); !r) return r;
  auto rc = path::components(root);
  auto dc = path::components(dir);
  if (dc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), dc.begin())) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "directory is not under the state root"));
  }
  std::filesystem::path at = root;
  for (size_t i = rc.size(); i < dc.size(); ++i) {
    at /= dc[i];
    if (auto r = ensure_private_dir(at); !r) return r;
  }
  return {};
}

std::expected<void, IoError> ensure_private_file(const std::filesystem::path& p) {
  auto cp = c_path(p);
  if (!cp) return std::unexpected(cp.error());
  struct stat st;
  if (::lstat(*cp, &st) == 0) {
    if (S_ISREG(st.st_mode))
      return already_private(st, kPrivateFileMode) ? std::expected<void, IoError>()
                                                   : chmod_retrying(*cp, kPrivateFileMode);
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, "private file path is not a regular file: " + path::path_to_text(p)));
  }
  if (errno == ENOENT) return {};
  return std::unexpected(IoError::last_os_error());
}

std::expected<void, AtomicWriteError> atomic_write_private_detailed(const std::filesystem::path& p,
                                                                    std::string_view bytes) {
  auto not_committed = [](IoError e) { return std::unexpected(AtomicWriteError{std::move(e), false}); };
  std::optional<std::filesystem::path> dir = path::parent(p);
  if (!dir) return not_committed(IoError::custom(ErrorKind::InvalidInput, "atomic_write_private target has no parent"));
  if (auto r = ensure_private_dir(*dir); !r) return not_committed(r.error());
  if (auto r = ensure_private_file(p); !r) return not_committed(r.error());
  std::optional<std::string> name = path::file_name(p);
  if (!name)
    return not_committed(IoError::custom(ErrorKind::InvalidInput, "atomic_write_private target has no file name"));

  auto tmp_name = temp_name(dovek_text::lossy_utf8(*name));
  if (!tmp_name) return not_committed(tmp_name.error());
  std::filesystem::path tmp = beside(p, *tmp_name);
  if (auto r = write_temp(tmp, bytes, kPrivateFileMode, /*exact_mode=*/true); !r) return not_committed(r.error());
  if (auto r = rename_over(tmp, p); !r) {
    ::unlink(tmp.c_str());
    return not_committed(r.error());
  }

  auto dir_c = c_path(*dir);
  file::Fd fd(open_retrying(*dir_c, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(AtomicWriteError{IoError::last_os_error(), true});
  auto synced = file::full_sync(fd.get());
  if (!synced) return std::unexpected(AtomicWriteError{synced.error(), true});
  return {};
}

std::expected<PreparedPrivateWrite, IoError> PreparedPrivateWrite::prepare(const std::filesystem::path& p) {
  std::optional<std::filesystem::path> dir = path::parent(p);
  if (!dir)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "atomic_write_private target has no parent"));
  if (auto r = ensure_private_dir(*dir); !r) return std::unexpected(r.error());
  std::optional<std::string> name = path::file_name(p);
  if (!name)
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "atomic_write_private target has no file name"));
  auto tmp_name = temp_name(dovek_text::lossy_utf8(*name));
  if (!tmp_name) return std::unexpected(tmp_name.error());
  std::filesystem::path tmp = beside(p, *tmp_name);
  auto cp = c_path(tmp);
  if (!cp) return std::unexpected(cp.error());
  file::Fd fd(open_retrying(*cp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  if (!fd) return std::unexpected(IoError::last_os_error());
  if (::fchmod(fd.get(), kPrivateFileMode) != 0) {
    auto e = IoError::last_os_error();
    ::unlink(*cp);
    return std::unexpected(std::move(e));
  }
  return PreparedPrivateWrite(p, std::move(tmp), std::move(fd));
}

PreparedPrivateWrite& PreparedPrivateWrite::operator=(PreparedPrivateWrite&& o) noexcept {
  if (this != &o) {
    discard();
    target_ = std::move(o.target_);
    tmp_ = std::move(o.tmp_);
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void PreparedPrivateWrite::discard() {
  if (!fd_) return;
  fd_ = file::Fd();
  ::unlink(tmp_.c_str());
}

std::expected<void, IoError> PreparedPrivateWrite::stage(std::string_view bytes) {
  if (!fd_ || staged_ || dirty_)
    return std::unexpected(IoError::custom(ErrorKind::Other, "the prepared write was already used"));
  dirty_ = true;
  if (auto r = file::write_all(fd_.get(), bytes); !r) return r;
  if (auto r = file::full_sync(fd_.get()); !r) return r;
  dirty_ = false;
  staged_ = std::string(bytes);
  return {};
}

std::expected<void, AtomicWriteError> PreparedPrivateWrite::commit(std::string_view bytes, bool sync_dir) {
  auto not_committed = [this](IoError e) {
    discard();
    return std::unexpected(AtomicWriteError{std::move(e), false});
  };
  if (!fd_) return not_committed(IoError::custom(ErrorKind::Other, "the prepared write was already used"));
  if (auto r = ensure_private_file(target_); !r) return not_committed(r.error());
  if (!staged_ || *staged_ != bytes) {
    // What a stage left is of other bytes: the file starts again empty.
    if (staged_ || dirty_) {
      if (auto r = file::truncate(fd_.get(), 0); !r) return not_committed(r.error());
      if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return not_committed(IoError::last_os_error());
    }
    if (auto r = file::write_all(fd_.get(), bytes); !r) return not_committed(r.error());
    if (auto r = file::full_sync(fd_.get()); !r) return not_committed(r.error());
  }
  if (auto closed = fd_.close(); !closed) {
    ::unlink(tmp_.c_str());
    return std::unexpected(AtomicWriteError{closed.error(), false});
  }
  if (auto r = rename_over(tmp_, target_); !r) {
    ::unlink(tmp_.c_str());
    return std::unexpected(AtomicWriteError{r.error(), false});
  }
  if (!sync_dir) return {};
  return sync_parent();
}

std::expected<void, AtomicWriteError> PreparedPrivateWrite::sync_parent() const {
  const std::filesystem::path parent = path::parent(target_).value_or(std::filesystem::path());
  auto dir_c = c_path(parent);
  if (!dir_c) return std::unexpected(AtomicWriteError{dir_c.error(), true});
  file::Fd dir(open_retrying(*dir_c, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(AtomicWriteError{IoError::last_os_error(), true});
  if (auto synced = file::full_sync(dir.get()); !synced) return std::unexpected(AtomicWriteError{synced.error(), true});
  return {};
}

std::expected<void, IoError> atomic_write(const std::filesystem::path& p, std::string_view bytes) {
  std::optional<std::string> name = path::file_name(p);
  if (!name) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "atomic_write target has no file name"));
  // A name of its own per write, created exclusively, so two writers of one target never share
  // (and truncate) one temporary file.
  auto tmp_name = temp_name(dovek_text::lossy_utf8(*name));
  if (!tmp_name) return std::unexpected(tmp_name.error());
  std::filesystem::path tmp = beside(p, *tmp_name);
  if (auto r = write_temp(tmp, bytes, 0666, /*exact_mode=*/false); !r) return r;
  if (auto r = rename_over(tmp, p); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  return {};
}

}  // namespace dovek_fs::atomic
