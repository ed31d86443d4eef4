/*
 * Opens an absolute path with one openat per component, each relative to the descriptor opened
 * just before, so no step resolves more than a single name.
 */
#include "fs/no_links.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

namespace dovek_fs::file {

using io::ErrorKind;
using io::IoError;

std::expected<Fd, IoError> open_without_links(const std::filesystem::path& path) {
  // c_str() below would end the name at the NUL and so open a different file.
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  if (!path.is_absolute()) return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "path is not absolute"));
  auto dir = open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return dir;
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    // A trailing slash yields an empty last part; with it skipped, "/a/f/" opens f as the last
    // name.
    if (!part.empty()) names.push_back(part.native());
  }
  for (size_t i = 0; i < names.size(); ++i) {
    bool last = i + 1 == names.size();
    // Without O_NONBLOCK, opening a FIFO that has no writer would block.
    int flags = O_CLOEXEC | O_NOFOLLOW | (last ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY);
    int fd;
    do {
      fd = ::openat(dir->get(), names[i].c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    *dir = Fd(fd);
  }
  return dir;
}

}  // namespace dovek_fs::file
