#pragma once

// The Git work under both capture paths: the runner every Git command goes through, the
// fast-import stream's pieces, committed trees and the review sources, and the bundle step.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/fwd.h"
#include "process/git.h"
#include "velmora-source-snapshot/snapshot.h"

namespace velmora_source_snapshot {

namespace git {

inline constexpr size_t kTextLimit = dovek_process::git::kTextLimit;
inline constexpr size_t kDiagnosticsKept = dovek_process::git::kDiagnosticsKept;

struct Command {
  std::filesystem::path directory;
  std::vector<std::string> arguments;
  std::string input;
  size_t output_limit = kTextLimit;
};

inline constexpr std::chrono::seconds kTimeLimit{60};

// Runs git (process/git.h) without system or user configuration, hooks, file-system monitor,
// prompts or optional locks, and without any inherited GIT_ variable; the child is killed when the
// run is dropped.
[[nodiscard]] dovek_async::Async<Result<std::string>> run(Command command,
                                                          std::chrono::steady_clock::duration limit = kTimeLimit);
// `run` with the 8 MiB limit; the output must be UTF-8 and loses its trailing newlines.
[[nodiscard]] dovek_async::Async<Result<std::string>> run_text(std::filesystem::path directory,
                                                               std::vector<std::string> arguments,
                                                               std::string input = {});
// The top of the work tree that holds `directory` (git rev-parse --show-toplevel), as run_text
// gives it.
[[nodiscard]] dovek_async::Async<Result<std::string>> top(std::filesystem::path directory);

}  // namespace git

// The commit header of `branch`: fixed committer, time 0 and message, no parent.
void append_commit_header(std::string& stream, std::string_view branch);
// One inline file command; a Git LFS pointer is refused.
[[nodiscard]] Result<void> append_file(std::string& stream, std::string_view mode, std::string_view path,
                                       std::string_view content);
// `path` as a JSON string literal.
std::string quote_path(std::string_view path);

// Imports the finished stream into a fresh temporary repository and bundles it.
[[nodiscard]] dovek_async::Async<Result<Snapshot>> write_bundle(std::string stream,
                                                                std::optional<std::string> original_head,
                                                                bool include_base);

namespace committed {
[[nodiscard]] dovek_async::Async<Result<std::string>> verify_commit(std::filesystem::path directory,
                                                                    std::string revision);
// The stream piece of one commit holding every file of `commit`'s tree.
[[nodiscard]] dovek_async::Async<Result<std::string>> tree_commit(std::filesystem::path directory, std::string commit,
                                                                  std::string branch);
[[nodiscard]] dovek_async::Async<Result<Snapshot>> capture_commits(std::filesystem::path directory, std::string head,
                                                                   std::optional<std::string> base);
}  // namespace committed

namespace review {
[[nodiscard]] Result<void> require_no_untracked(const std::vector<std::string>& untracked);
// HEAD against its merge base with `branch`.
[[nodiscard]] dovek_async::Async<Result<Snapshot>> capture_base_branch(std::filesystem::path directory,
                                                                       std::string branch);
// `revision` against its parent (an empty tree for a root commit).
[[nodiscard]] dovek_async::Async<Result<Snapshot>> capture_commit(std::filesystem::path directory,
                                                                  std::string revision);
}  // namespace review

}  // namespace velmora_source_snapshot
