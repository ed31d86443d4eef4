#pragma once

// How a tool turns a path argument into one absolute path: workspace-relative, absolute and
// "~/" paths, symbolic links resolved in the part that exists. The policy confines nothing to
// the workspace, with one exception: it can fence files (the program's own credentials) that
// the read-only tools must not see.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tools/shared_list.h"
#include "fs/io_error.h"

namespace dovek_tools::path_policy {

inline constexpr size_t kMaxPathBytes = 4096;

struct PathError {
  struct Empty {};
  struct TooLong {
    std::string path;
    size_t length;
  };
  struct NullByte {
    std::string path;
  };
  struct UnsupportedHomeUser {
    std::string path;
  };
  struct HomeUnavailable {
    std::string path;
  };
  struct Io {
    std::string path;
    dovek_fs::io::IoError error;
  };
  // One converting constructor per case, and the special members, compiled once in
  // path_policy.cpp: inline, each user would instantiate them for every case of the variant.
  PathError(Empty v);                // NOLINT(google-explicit-constructor)
  PathError(TooLong v);              // NOLINT(google-explicit-constructor)
  PathError(NullByte v);             // NOLINT(google-explicit-constructor)
  PathError(UnsupportedHomeUser v);  // NOLINT(google-explicit-constructor)
  PathError(HomeUnavailable v);      // NOLINT(google-explicit-constructor)
  PathError(Io v);                   // NOLINT(google-explicit-constructor)
  PathError(const PathError&);
  PathError(PathError&&) noexcept;
  PathError& operator=(const PathError&);
  PathError& operator=(PathError&&) noexcept;
  ~PathError();

  std::variant<Empty, TooLong, NullByte, UnsupportedHomeUser, HomeUnavailable, Io> value;

  std::string message() const;
  // The I/O error's text for Io; nothing for the other cases.
  std::optional<std::string> cause() const;
};

using PathRecorder = std::shared_ptr<shared_list::SharedList<std::filesystem::path>>;

// Files that path resolution refuses, as canonical paths (both the file and anything below it).
struct CredentialFence {
  std::vector<std::filesystem::path> paths;
  // The credential files under a state root: "auth.json" and the MCP sign-in store.
  static CredentialFence for_state_root(const std::filesystem::path& state_root);
  bool covers(const std::filesystem::path& canonical) const;
};

class PathPolicy {
 public:
  // Canonicalises the root and looks the home directory up; fails only when the root cannot
  // be canonicalised.
  [[nodiscard]] static std::expected<PathPolicy, PathError> create(const std::filesystem::path& workspace_root,
                                                                   std::optional<std::filesystem::path> home);

  const std::filesystem::path& root() const { return root_; }
  const std::optional<std::filesystem::path>& home() const { return home_; }

  // A copy whose resolutions are recorded into `recorder`.
  PathPolicy with_recorder(PathRecorder recorder) const;
  // A copy that refuses the fenced files with an Io error (permission denied).
  PathPolicy with_fence(std::shared_ptr<const CredentialFence> fence) const;
  const PathRecorder& recorder() const { return recorder_; }

  // Resolution, then recording of the result. The two names state the caller's intent.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> resolve_read(const std::filesystem::path& p) const;
  [[nodiscard]] std::expected<std::filesystem::path, PathError> resolve_write(const std::filesystem::path& p) const;
  // The resolution proper; records nothing.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> resolve_through_symlinks(
      const std::filesystem::path& p) const;
  // The entry the path names: the folders above it resolved as above, its own name kept, so
  // that a final symbolic link is the link and not what it leads to. Records nothing.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> resolve_entry(const std::filesystem::path& p) const;

 private:
  // The path made absolute (home, workspace) and normalised, after the checks of the text.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> absolute_candidate(const std::filesystem::path& p,
                                                                                   const std::string& text) const;
  // Symbolic links followed in the part that exists, then the fence.
  [[nodiscard]] std::expected<std::filesystem::path, PathError> follow(std::filesystem::path current,
                                                                       const std::string& text) const;

  std::filesystem::path root_;
  std::optional<std::filesystem::path> home_;
  PathRecorder recorder_;
  std::shared_ptr<const CredentialFence> fence_;
};

void record_observed_path(const PathRecorder& recorder, const std::filesystem::path& p);
// "." removed, ".." folded, without touching the file system; ".." directly below "/" dropped.
std::filesystem::path lexically_normalize(const std::filesystem::path& p);

}  // namespace dovek_tools::path_policy
