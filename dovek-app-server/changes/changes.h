#pragma once

// The uncommitted changes of a Git repository as one unified diff: tracked changes against the
// last commit, then every untracked file as a new file, whole file sections only, within a byte
// budget. Git runs with a cleared environment, no hooks, no file-system monitor, no prompts, no
// optional locks and a time limit; the repository's own filters and diff drivers never run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"

namespace dovek_app_server::changes {

inline constexpr size_t kPatchBudget = 983040;
inline constexpr uint64_t kUntrackedFileLimit = 524288;
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
inline constexpr std::chrono::seconds kGitTimeLimit{20};

struct ChangesError {
  std::string text;
  const std::string& to_string() const { return text; }
};

struct GitResult {
  int status = 0;  // the exit code; -1 when a signal ended it
  std::string out;
  std::string err;
};

struct Changes {
  std::string root;
  std::string diff;
  bool truncated = false;
};

// One Git run in `folder`; its exit status is not judged.
[[nodiscard]] dovek_async::Async<std::expected<GitResult, ChangesError>> git_command(dovek_async::Executor blocking,
                                                                                     std::filesystem::path folder,
                                                                                     std::vector<std::string> args);
// Git's standard output as text; a non-zero exit is an error with its trimmed standard error.
[[nodiscard]] dovek_async::Async<std::expected<std::string, ChangesError>> decode_git_output(
    dovek_async::Executor blocking, std::filesystem::path folder, std::vector<std::string> args);
// The repository's canonical top folder; none when `folder` is in no repository.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<std::filesystem::path>, ChangesError>> repository_root(
    dovek_async::Executor blocking, std::filesystem::path folder);
// The changes of the repository that holds `folder`; none when it is in no repository.
[[nodiscard]] dovek_async::Async<std::expected<std::optional<Changes>, ChangesError>> collect(
    dovek_async::Executor blocking, std::filesystem::path folder, size_t limit);

// The driver names of `git config --null --name-only --get-regexp` output, sorted, once each.
std::vector<std::string> filter_drivers(std::string_view keys);
// The diff text of the tracked sections and the untracked files (NUL-separated). Blocking.
[[nodiscard]] std::expected<Changes, ChangesError> assemble(const std::filesystem::path& root, std::string_view tracked,
                                                            std::string_view untracked, size_t limit);

}  // namespace dovek_app_server::changes
