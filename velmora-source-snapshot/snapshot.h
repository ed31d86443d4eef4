#pragma once

// A repository's state as it is handed to a cloud run: a Git bundle made in a fresh temporary
// repository that holds one commit on branch `snapshot` and, when asked for, an unrelated commit
// on branch `base` to compare against. The commits are written from a fast-import stream composed
// here, so nothing of the user's repository (history, hooks, configuration) is copied.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace velmora_source_snapshot {

struct SnapshotError {
  struct Invalid {
    std::string message;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct Io {
    dovek_fs::io::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  std::variant<Invalid, Io> value;

  // "repository snapshot: {message}" or "repository snapshot I/O failed: {error}".
  std::string to_string() const;
  friend bool operator==(const SnapshotError&, const SnapshotError&) = default;
};

SnapshotError invalid(std::string message);
SnapshotError io(dovek_fs::io::IoError error);

template <class T>
using Result = std::expected<T, SnapshotError>;

// A directory removed with everything in it when its owner goes.
class TempDirectory {
 public:
  explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Snapshot {
  std::filesystem::path bundle_path;  // "source.bundle" in the temporary repository
  std::string commit;                 // the `snapshot` commit
  std::string tree;                   // its tree
  std::string sha256;                 // of the bundle file, lower-case hexadecimal
  std::optional<std::string> original_head;
  std::optional<std::string> base_commit;          // none when no base was written
  std::shared_ptr<const TempDirectory> directory;  // the temporary repository; none for a bare description
  uint64_t size = 0;
};

inline constexpr uint64_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxSelectedFiles = 20'000;
inline constexpr size_t kMaxEntries = 20'000;
inline constexpr uint64_t kMaxExpanded = 128ull * 1024 * 1024;
inline constexpr uint64_t kMaxBundle = 16ull * 1024 * 1024;

// The path rule of every path that enters a snapshot.
[[nodiscard]] Result<void> validate_path(std::string_view path);

// The sorted tracked paths of an index listing ("ls-files --stage -t -z").
[[nodiscard]] Result<std::set<std::string>> tracked_paths(std::string_view listing);

namespace files {
// The file `relative` beneath `root`, no symbolic link followed on the way; none when it does not
// exist.
[[nodiscard]] Result<std::optional<dovek_fs::file::Fd>> open_beneath(const std::filesystem::path& root,
                                                                     std::string_view relative);
}  // namespace files

// The canonical top directory of the repository that holds `dir`.
[[nodiscard]] dovek_async::Async<Result<std::filesystem::path>> repository_root(std::filesystem::path dir);

// The tracked files of `repository` as they are on disk plus the selected untracked ones; with
// `include_base` also the tree of HEAD as `base`. File reads run on `blocking`.
[[nodiscard]] dovek_async::Async<Result<Snapshot>> capture_working_tree(std::filesystem::path repository,
                                                                        std::vector<std::string> untracked,
                                                                        bool include_base,
                                                                        dovek_async::Executor blocking);

}  // namespace velmora_source_snapshot
