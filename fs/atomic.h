#pragma once

// Owner-only directories and files, and whole-file replacement that a reader never sees half
// done. Every store under the state root writes its private files through these.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::atomic {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// The failure of atomic_write_private_detailed. `committed` is true when the target had already
// been replaced and only the flush of its directory failed.
struct AtomicWriteError {
  io::IoError error;
  bool committed = false;

  operator io::IoError() const { return error; }  // NOLINT: callers keep only the I/O error
};

// Makes `path` an existing directory with mode 0700; creates it (not its ancestors) when missing.
// A symbolic link, even to a directory, is refused.
[[nodiscard]] std::expected<void, io::IoError> ensure_private_dir(const std::filesystem::path& path);

// Creates `dir` and what is missing between `root` and it, owner-only; `root` itself too, and
// its missing ancestors with default modes. `dir` must lie under `root`.
[[nodiscard]] std::expected<void, io::IoError> create_private_dirs(const std::filesystem::path& root,
                                                                   const std::filesystem::path& dir);

// Sets an existing regular file to 0600; a missing file is fine and nothing is created.
[[nodiscard]] std::expected<void, io::IoError> ensure_private_file(const std::filesystem::path& path);

// Replaces `path` with exactly `bytes`, mode 0600, its directory 0700, synced to disk.
[[nodiscard]] std::expected<void, AtomicWriteError> atomic_write_private_detailed(const std::filesystem::path& path,
                                                                                  std::string_view bytes);

// atomic_write_private_detailed in two steps, for a writer that holds a lock for the write:
// `prepare` makes the directory private and creates the temporary file beside `path` (on some
// file systems creating a file costs more than syncing it), and `commit` checks the target, puts
// the bytes in and replaces the target, failing as atomic_write_private_detailed fails. Dropped
// uncommitted, it removes its temporary file.
class PreparedPrivateWrite {
 public:
  [[nodiscard]] static std::expected<PreparedPrivateWrite, io::IoError> prepare(const std::filesystem::path& path);
  PreparedPrivateWrite(PreparedPrivateWrite&& o) noexcept = default;
  PreparedPrivateWrite& operator=(PreparedPrivateWrite&& o) noexcept;
  ~PreparedPrivateWrite() { discard(); }

  const std::filesystem::path& target() const { return target_; }
  // Puts `bytes` in the temporary file and syncs it ahead of the commit, before the writer's
  // lock: a commit of the same bytes then only replaces the target. Once, before the commit; a
  // failure leaves the commit to write the bytes itself.
  [[nodiscard]] std::expected<void, io::IoError> stage(std::string_view bytes);
  // Once only. Without `sync_dir` the target's directory is left for the caller to sync
  // (sync_parent), once it has let go of its lock.
  [[nodiscard]] std::expected<void, AtomicWriteError> commit(std::string_view bytes, bool sync_dir = true);
  // Syncs the target's directory, which holds the committed replacement.
  [[nodiscard]] std::expected<void, AtomicWriteError> sync_parent() const;

 private:
  PreparedPrivateWrite(std::filesystem::path target, std::filesystem::path tmp, file::Fd fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  void discard();

  std::filesystem::path target_, tmp_;
  file::Fd fd_;  // the temporary file, open until it is committed or removed
  // What `stage` put in the temporary file, synced; none before, or after a failed stage.
  std::optional<std::string> staged_;
  // Bytes of the temporary file that a failed stage may have left.
  bool dirty_ = false;
};

// Replaces `path` with `bytes` through a temporary file beside it; mode 0666 less the umask.
[[nodiscard]] std::expected<void, io::IoError> atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dovek_fs::atomic
