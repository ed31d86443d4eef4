#pragma once

// File descriptors and reads that cannot hang or run away: one owning descriptor type, opening
// without blocking (a FIFO never waits for a writer) with fstat on what was opened, and reads
// bounded in size. Every read of a file by path in the program goes through these.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/io_error.h"

namespace dovek_fs::file {

// An open file descriptor, closed when its owner goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up, still open, to a new owner.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the failure a destructor would drop.
  [[nodiscard]] std::expected<void, io::IoError> close();

 private:
  int fd_ = -1;
};

struct OpenOptions {
  bool follow_links = true;  // false: a symbolic link in the last component fails (ELOOP)
};

// Opens `path` read-only and non-blocking, whatever it is. A NUL byte in the path is refused.
[[nodiscard]] std::expected<Fd, io::IoError> open_read(const std::filesystem::path& path, OpenOptions options = {});

// open(2) with `flags` (O_CLOEXEC added) and, when it creates, `mode`; retried when interrupted.
// A NUL byte in the path is refused.
[[nodiscard]] std::expected<Fd, io::IoError> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

// A new file in the folder `dir` that no name reaches yet (O_TMPFILE, with `flags` for its
// access and `mode`): what is written into it appears at once with its name (link_unnamed).
// Fails where the file system has no such files.
[[nodiscard]] std::expected<Fd, io::IoError> open_unnamed(const std::filesystem::path& dir, int flags, unsigned mode);
// Gives the unnamed file `fd` the name `path`; an existing name is refused (AlreadyExists), as an
// exclusive create refuses it.
[[nodiscard]] std::expected<void, io::IoError> link_unnamed(const Fd& fd, const std::filesystem::path& path);

// The metadata of what `fd` refers to.
[[nodiscard]] std::expected<struct stat, io::IoError> status(const Fd& fd);

// open_read, then fstat: a directory fails as reading one would (EISDIR), anything else that
// is not a regular file (FIFO, socket, device) with kind InvalidInput. The open_regular functions
// clear O_NONBLOCK once the file is known to be regular: the descriptor then reads as a blocking one.
[[nodiscard]] std::expected<Fd, io::IoError> open_regular(const std::filesystem::path& path, OpenOptions options = {});
// The same, failing with `not_regular` for what is neither a regular file nor a directory: for
// stores whose refusal has a text of its own.
[[nodiscard]] std::expected<Fd, io::IoError> open_regular(const std::filesystem::path& path,
                                                          const io::IoError& not_regular, OpenOptions options = {});

// open(2) of `path` with `flags` (O_NONBLOCK and O_CLOEXEC added; `mode` when it creates), kept
// only when fstat of the open descriptor finds a regular file: anything else, a directory
// included, fails with `not_regular`. For callers that checked the path's type before and refuse
// a FIFO, device or directory swapped in since then the same way, without waiting on it.
[[nodiscard]] std::expected<Fd, io::IoError> open_regular_with(const std::filesystem::path& path, int flags,
                                                               const io::IoError& not_regular, unsigned mode = 0);

// open_regular for the entry `name` of the open directory `dir` (openat): no path is resolved.
[[nodiscard]] std::expected<Fd, io::IoError> open_regular_at(const Fd& dir, const std::string& name,
                                                             const io::IoError& not_regular);

// Reads from the current position until the end or until `max_bytes` have been read.
[[nodiscard]] std::expected<std::string, io::IoError> read_at_most(const Fd& fd, uint64_t max_bytes);
[[nodiscard]] std::expected<std::string, io::IoError> read_at_most(int fd, uint64_t max_bytes);

// The same without ever waiting: on a descriptor in non-blocking mode, a read that finds no bytes
// for now fails with EAGAIN. stat calls some kernel files regular that read as a stream, Linux's
// /proc/kmsg among them: a blocking read of one waits for ever once it has given what it had.
[[nodiscard]] std::expected<std::string, io::IoError> read_at_most_now(const Fd& fd, uint64_t max_bytes);

// Whether reading the file at `path` to its end could wait or never end: a FIFO, socket or
// device, or a file that stat calls regular and that a read without waiting does not take to its
// end within 64 MiB (only one whose size stat gives as 0 is read to find out). A folder, a
// regular file and a path that cannot be examined are not.
[[nodiscard]] bool reads_without_end(const std::filesystem::path& path);

struct ReadOptions {
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  bool follow_links = true;
  // The failure for what is not a regular file; kind InvalidInput "not a regular file: {path}"
  // when none is given.
  std::optional<io::IoError> not_regular = std::nullopt;
};

// The whole content of the regular file at `path`, opened and read without waiting: a directory
// fails as reading one would (EISDIR); a FIFO, socket or device, and a file that stat calls
// regular but that reads as a stream (read_at_most_now), fail as not regular. More than
// `max_bytes` fails with kind InvalidData "file is larger than {max_bytes} bytes".
[[nodiscard]] std::expected<std::string, io::IoError> read_regular_file(const std::filesystem::path& path,
                                                                        ReadOptions options = {});

// Writes all of `bytes`, retrying when interrupted. `written`, when given, counts the bytes that
// reached the file, also when the write fails part way.
[[nodiscard]] std::expected<void, io::IoError> write_all(int fd, std::string_view bytes, size_t* written = nullptr);
// The same, waiting while a descriptor in non-blocking mode takes no more bytes for now (EAGAIN):
// a terminal's output shares its open file with the input that an event loop reads without
// blocking, so a terminal that is slow to read would otherwise fail a write.
[[nodiscard]] std::expected<void, io::IoError> write_all_waiting(int fd, std::string_view bytes,
                                                                 size_t* written = nullptr);
// The same as write_all with write(2) alone, async-signal-safe, for signal handlers: false on any
// error.
[[nodiscard]] bool write_all_in_signal(int fd, std::string_view bytes) noexcept;
// unlink(2) and rmdir(2) of a path in plain characters, async-signal-safe, for signal handlers:
// false on any error.
bool remove_file_in_signal(const char* path) noexcept;
bool remove_dir_in_signal(const char* path) noexcept;

// One read(2) of at most `size` bytes into `buf`, retried when interrupted; 0 is the end.
[[nodiscard]] std::expected<size_t, io::IoError> read_some(int fd, char* buf, size_t size);
// Reads the rest of the file, failing with `too_large` once more than `max_bytes` have arrived.
[[nodiscard]] std::expected<std::string, io::IoError> read_bounded(const Fd& fd, uint64_t max_bytes,
                                                                   const io::IoError& too_large);

// pread(2): up to `len` bytes at `offset`, the file position untouched. Gives the count read, 0 at
// the end.
[[nodiscard]] std::expected<size_t, io::IoError> read_at(int fd, uint64_t offset, char* buf, size_t len);
// The `len` bytes at `offset`, read with pread; fewer when the file ends before them.
[[nodiscard]] std::expected<std::string, io::IoError> read_span_at(int fd, uint64_t offset, uint64_t len);

// How often `byte` occurs in the file between `offset` and `limit`, read with pread: the file
// position is untouched.
[[nodiscard]] std::expected<uint64_t, io::IoError> count_byte(int fd, char byte, uint64_t offset = 0,
                                                              uint64_t limit = std::numeric_limits<uint64_t>::max());

// Sets the file position to `offset` bytes from the start (InvalidInput when `offset` is no file
// offset).
[[nodiscard]] std::expected<void, io::IoError> seek(int fd, uint64_t offset);

// The names of the entries of `dir`, "." and ".." left out, in the order the directory gives
// them. Cheaper than a directory iterator where only names are looked at.
[[nodiscard]] std::expected<std::vector<std::string>, io::IoError> entry_names(const std::filesystem::path& dir);

// Forces the file's data and metadata to stable storage.
[[nodiscard]] std::expected<void, io::IoError> full_sync(int fd);
// Forces a directory's entries to stable storage; an empty path is the current directory.
[[nodiscard]] std::expected<void, io::IoError> sync_dir(const std::filesystem::path& dir);
// Removes the name `path` as unlink(2) does: a symbolic link goes, not what it points to; a
// directory is refused (IsADirectory) and stays.
[[nodiscard]] std::expected<void, io::IoError> remove_file(const std::filesystem::path& path);
// The file's size from fstat.
[[nodiscard]] std::expected<uint64_t, io::IoError> file_size(int fd);
// Cuts the file to `len` bytes (InvalidInput when `len` is no file offset).
[[nodiscard]] std::expected<void, io::IoError> truncate(int fd, uint64_t len);

// Holds each closed standard descriptor (0, 1, 2) open on /dev/null for reading, so that no file
// the process opens later lands on one: a read of it gives the end of input, and a write fails
// as on a closed descriptor. Call first thing, before any other thread exists.
void hold_standard_descriptors();

// Gives an output descriptor that was handed over in non-blocking mode on a pipe or a terminal an
// open file of its own that blocks, so that a write waits for a slow reader instead of failing
// with EAGAIN and losing what the stream had buffered. The open file shared with the parent keeps
// its mode. Any other descriptor, or one that cannot be opened anew, stays as it is. Call before
// any other thread exists.
void block_on_slow_reader(int fd);

// Reads lines (up to and including the line feed) through an 8 KiB buffer, stopping at `limit`
// bytes. Lines have no length bound. The descriptor stays its caller's.
class LineReader {
 public:
  explicit LineReader(int fd, uint64_t limit = std::numeric_limits<uint64_t>::max()) : fd_(fd), left_(limit) {}

  // Replaces `line` with the next line and gives its length in bytes, 0 at the end. With
  // `utf8`, a line that is not UTF-8 fails with "stream did not contain valid UTF-8".
  [[nodiscard]] std::expected<size_t, io::IoError> next(std::string& line, bool utf8 = true);
  // The next piece of a line without keeping it: what the buffer holds of the line, up to and
  // including its line feed; empty at the end. Valid until the next call. A line read this way
  // costs the buffer, whatever its length.
  [[nodiscard]] std::expected<std::string_view, io::IoError> next_piece();
  // Bytes handed out so far.
  uint64_t consumed() const { return consumed_; }

 private:
  [[nodiscard]] std::expected<bool, io::IoError> fill();

  int fd_;
  uint64_t left_;
  char buf_[8192];
  size_t pos_ = 0, end_ = 0;
  uint64_t consumed_ = 0;
};

}  // namespace dovek_fs::file
