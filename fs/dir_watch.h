#pragma once

// Change notification on one directory's entries (inotify, not recursive): a descriptor that
// becomes readable when entries of the directory are created, written, moved or removed, and the
// reading of what it reports.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::dir_watch {

// A non-blocking, close-on-exec inotify descriptor watching `dir`.
[[nodiscard]] std::expected<file::Fd, io::IoError> watch_directory(const std::filesystem::path& dir);

// What the descriptor had to report when it was read.
struct DirEvents {
  // The entry names the events were about, in arrival order (repeats kept).
  std::vector<std::string> names;
  // The kernel dropped events: anything may have changed.
  bool overflowed = false;
  // The watch is gone (the directory was removed or unmounted): nothing more will come.
  bool ended = false;
};

// Everything waiting on the descriptor now, without waiting for more; none waiting gives an empty
// result.
[[nodiscard]] std::expected<DirEvents, io::IoError> read_events(int fd);

}  // namespace dovek_fs::dir_watch
