/*
 * Opens an inotify descriptor for one directory and drains it on demand. The descriptor is
 * non-blocking, which is what lets read_events loop until the queue is empty instead of waiting.
 */
#include "fs/dir_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dovek_fs::dir_watch {

std::expected<file::Fd, io::IoError> watch_directory(const std::filesystem::path& dir) {
  const std::string& text = dir.native();
  if (text.find('\0') != std::string::npos)
    return std::unexpected(io::IoError::custom(io::ErrorKind::InvalidInput, "path contains a NUL byte"));
  file::Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::unexpected(io::IoError::last_os_error());
  // IN_ONLYDIR is no event: it makes adding the watch fail when the path is not a directory.
  constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), text.c_str(), kMask) < 0) return std::unexpected(io::IoError::last_os_error());
  return fd;
}

std::expected<DirEvents, io::IoError> read_events(int fd) {
  DirEvents out;
  // Large enough for many events with names up to NAME_MAX; aligned as the kernel writes them.
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An empty queue is the normal way out, with whatever was gathered so far.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      return std::unexpected(io::IoError::last_os_error());
    }
    if (n == 0) return out;
    // One read can return several records, each a fixed header followed by `len` bytes of name.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const ssize_t size = static_cast<ssize_t>(sizeof event) + event.len;
      if (at + size > n) break;
      if (event.mask & IN_Q_OVERFLOW) out.overflowed = true;
      // A moved directory also counts as ended, because the watch follows the directory and not
      // its path.
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) out.ended = true;
      if (event.len > 0) {
        const char* name = buffer + at + sizeof event;
        // `len` includes NUL padding, so the name's real length has to be measured.
        out.names.emplace_back(name, ::strnlen(name, event.len));
      }
      at += size;
    }
  }
}

}  // namespace dovek_fs::dir_watch
