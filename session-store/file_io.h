#pragma once

// The store's file plumbing: an owning descriptor, whole writes with full syncs, truncation and
// a buffered line reader. Every call retries when a signal interrupts it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs/io_error.h"

namespace dovek_session_store::file_io {

using dovek_fs::io::IoError;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// open(2) with retries; `flags` should hold O_CLOEXEC.
std::expected<Fd, IoError> open(const std::filesystem::path& p, int flags, mode_t mode = 0);

// Writes every byte; a write that takes none fails with kind WriteZero.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// Forces the file's data and metadata to stable storage.
std::expected<void, IoError> full_sync(int fd);
// Forces a directory's entries to stable storage.
std::expected<void, IoError> sync_dir(const std::filesystem::path& dir);
// The file's size from fstat.
std::expected<uint64_t, IoError> file_size(int fd);
// Cuts the file to `len` bytes (InvalidInput when `len` is no file offset).
std::expected<void, IoError> truncate(int fd, uint64_t len);

// Reads the whole file, failing with `too_large` once more than `max` bytes have arrived.
std::expected<std::string, IoError> read_bounded(int fd, uint64_t max, const IoError& too_large);

// Creates `dir` and what is missing between `root` and it, owner-only; `root` itself too, and
// its missing ancestors with default modes. `dir` must lie under `root`.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& root, const std::filesystem::path& dir);

// Reads lines (up to and including the line feed) through an 8 KiB buffer, stopping at `limit`
// bytes. Lines have no length bound.
class LineReader {
 public:
  explicit LineReader(int fd, uint64_t limit = UINT64_MAX) : fd_(fd), left_(limit) {}

  // Replaces `line` with the next line and gives its length in bytes, 0 at the end. With
  // `utf8`, a line that is not UTF-8 fails with "stream did not contain valid UTF-8".
  std::expected<size_t, IoError> next(std::string& line, bool utf8 = true);
  // Bytes handed out so far.
  uint64_t consumed() const { return consumed_; }

 private:
  std::expected<bool, IoError> fill();

  int fd_;
  uint64_t left_;
  char buf_[8192];
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace dovek_session_store::file_io
