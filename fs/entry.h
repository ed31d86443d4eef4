#pragma once

// The file system by name: metadata, renames and links, directories, modes, link targets and
// canonical paths. Each is one system call (or close to it) with its failure as an IoError, so
// that "No such file or directory (os error 2)" reads the same everywhere. A NUL byte in a path
// is refused (InvalidInput "file name contained an unexpected NUL byte"): the call would see
// the path cut at it, another file. Name them in full (dovek_fs::file::status): std::filesystem's
// status, symlink_status and rename are found through a path argument too.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_fs::file {

// stat(2): the metadata of what `path` names, symbolic links followed.
[[nodiscard]] std::expected<struct stat, io::IoError> status(const std::filesystem::path& path);
// lstat(2): the same, but a symbolic link in the last component is described itself.
[[nodiscard]] std::expected<struct stat, io::IoError> symlink_status(const std::filesystem::path& path);

// The birth time of what `path` names (a link itself, not followed), in nanoseconds since the
// epoch, where the file system keeps one; else its modification time.
[[nodiscard]] std::expected<int64_t, io::IoError> creation_time(const std::filesystem::path& path);

// rename(2): what is at `to` is replaced.
[[nodiscard]] std::expected<void, io::IoError> rename(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);
// Moves `from` to `to` unless something exists at `to` (AlreadyExists, and nothing moves). On a
// file system without the no-replace rename, a hard link (which refuses an existing name too)
// and the removal of `from` do it.
[[nodiscard]] std::expected<void, io::IoError> rename_no_replace(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);
// Exchanges what `a` and `b` name in one step (renameat2 RENAME_EXCHANGE); both must exist. A
// file system without the exchange fails with EINVAL and nothing moves.
[[nodiscard]] std::expected<void, io::IoError> exchange(const std::filesystem::path& a, const std::filesystem::path& b);
// symlink(2): a new link at `name` whose target is `target`, exactly as given.
[[nodiscard]] std::expected<void, io::IoError> make_symlink(const std::filesystem::path& target,
                                                            const std::filesystem::path& name);
// link(2): `name` becomes another name of the file `existing`.
[[nodiscard]] std::expected<void, io::IoError> hard_link(const std::filesystem::path& existing,
                                                         const std::filesystem::path& name);

// mkdir(2) with `mode` less the umask; not its ancestors. Anything at `path` fails with
// AlreadyExists.
[[nodiscard]] std::expected<void, io::IoError> make_dir(const std::filesystem::path& path, unsigned mode = 0777);
// mkfifo(2) with `mode` less the umask. Anything at `path` fails with AlreadyExists.
[[nodiscard]] std::expected<void, io::IoError> make_fifo(const std::filesystem::path& path, unsigned mode = 0600);
// rmdir(2): an empty directory only.
[[nodiscard]] std::expected<void, io::IoError> remove_dir(const std::filesystem::path& path);
// A directory and everything under it, links inside removed as links. A symbolic link at `path`
// is removed itself, not followed; any other file there is left and fails with ENOTDIR.
[[nodiscard]] std::expected<void, io::IoError> remove_dir_all(const std::filesystem::path& path);
// The folder for temporary files (TMPDIR, else /tmp), made absolute; one that cannot be told
// (TMPDIR names nothing, or no folder) is an error, not an exception.
[[nodiscard]] std::expected<std::filesystem::path, io::IoError> temp_root();
// mkdtemp(3): a new directory, mode 0700, named `prefix` followed by six random characters.
[[nodiscard]] std::expected<std::filesystem::path, io::IoError> make_temp_dir(const std::filesystem::path& prefix);

struct TempFile {
  Fd fd;
  std::filesystem::path path;
};
// A new file in `dir` named ".tmp" and six random letters and digits, opened with `flags`
// (O_CREAT, O_EXCL and O_NOFOLLOW added) and created with `mode` less the umask, so that no file
// that exists is ever reused. A taken name draws again; after 65,536 draws the error is
// AlreadyExists "too many temporary files exist".
[[nodiscard]] std::expected<TempFile, io::IoError> make_temp_file(const std::filesystem::path& dir, int flags,
                                                                  unsigned mode);

// chmod(2) and fchmod(2), retried when interrupted: `mode` as given, whatever the umask.
[[nodiscard]] std::expected<void, io::IoError> set_mode(const std::filesystem::path& path, unsigned mode);
[[nodiscard]] std::expected<void, io::IoError> set_mode(const Fd& fd, unsigned mode);
// futimens(2): the modification time of the open file, in seconds and nanoseconds since the
// epoch; its access time is left as it is.
[[nodiscard]] std::expected<void, io::IoError> set_modified(const Fd& fd, int64_t seconds, int64_t nanoseconds);

// access(2): the process may use `path` as `mode` (R_OK, W_OK, X_OK or F_OK) asks.
[[nodiscard]] std::expected<void, io::IoError> check_access(const std::filesystem::path& path, int mode);
// `path` names a regular file, links followed, that the process may execute.
bool is_executable_file(const std::filesystem::path& path);

// readlink(2): the target of the symbolic link `path`, however long.
[[nodiscard]] std::expected<std::filesystem::path, io::IoError> read_link(const std::filesystem::path& path);
// realpath(3): the absolute path of what `path` names, every link, "." and ".." resolved.
[[nodiscard]] std::expected<std::filesystem::path, io::IoError> real_path(const std::filesystem::path& path);

// One entry of a directory. `type` is the entry's d_type: DT_REG, DT_DIR, DT_LNK, ..., or
// DT_UNKNOWN where the file system does not tell (symlink_status then does).
struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Reads the entries of a directory one at a time, in the order the directory gives them: for
// callers that stop early or tell a failure to open from a failure part way.
class DirReader {
 public:
  [[nodiscard]] static std::expected<DirReader, io::IoError> open(const std::filesystem::path& dir);

  DirReader(DirReader&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  DirReader& operator=(DirReader&& other) noexcept;
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader();

  // The next entry, "." and ".." left out; none at the end.
  [[nodiscard]] std::expected<std::optional<DirEntry>, io::IoError> next();

 private:
  explicit DirReader(DIR* dir) : dir_(dir) {}
  DIR* dir_ = nullptr;
};

}  // namespace dovek_fs::file
