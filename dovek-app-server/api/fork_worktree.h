#pragma once

// Fresh Git worktrees for forked sessions. Every worktree is one direct child of the pool, named
// by a UUID, on the branch "fork/" and that name. Everything here blocks: callers run it on the
// blocking pool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fs/io_error.h"
#include "process/git.h"

namespace dovek_env {
class Environment;
}

namespace dovek_app_server::api::fork_worktree {

class WorktreeError {
 public:
  // A refusal with a sentence of its own.
  struct Message {
    std::string text;
  };
  // Git could not be started, or the file system failed.
  struct Io {
    dovek_fs::io::IoError error;
  };
  // Git's worktree step failed; a checkout may exist at `destination`.
  struct Setup {
    std::filesystem::path destination;
  };
  using Variant = std::variant<Message, Io, Setup>;

  template <class T>
  requires std::is_constructible_v<Variant, T> WorktreeError(T v)  // NOLINT(google-explicit-constructor)
      : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The sentence shown to people.
  std::string to_string() const;

 private:
  Variant v_;
};

using GitOutput = dovek_process::git::Output;

// Runs `git -C folder args...` with the environment given (the server's own), no input, both
// outputs captured, and no time-out; the I/O error of starting it otherwise.
[[nodiscard]] std::expected<GitOutput, dovek_fs::io::IoError> run_git(const std::filesystem::path& folder,
                                                                      const std::vector<std::string>& args,
                                                                      const dovek_env::Environment& env);

// The canonical top folder of the repository holding `folder`; none outside any repository or
// without a Git program.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, WorktreeError> git_toplevel(
    const std::filesystem::path& folder, const dovek_env::Environment& env);

// Where a new worktree for `folder` would go: a fresh UUID in `pool`; none outside any
// repository. Nothing is created.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, WorktreeError> offer(
    const std::filesystem::path& folder, const std::filesystem::path& pool, const dovek_env::Environment& env);

// Makes the worktree at `destination` (a UUID directly in `pool`) from the repository's current
// revision, with no repository hook run, and gives the folder inside it that corresponds to
// `source`. A checkout that Git has made is never removed here.
[[nodiscard]] std::expected<std::filesystem::path, WorktreeError> create(const std::filesystem::path& source,
                                                                         const std::filesystem::path& pool,
                                                                         const std::filesystem::path& destination,
                                                                         const dovek_env::Environment& env);

// `path` begins with `root`, component by component.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace dovek_app_server::api::fork_worktree
