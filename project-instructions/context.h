#pragma once

// The instruction files people keep beside their code ("AGENTS.override.md", "AGENTS.md",
// "CLAUDE.md"), found from the filesystem root down to the working directory plus one global
// file, read without following links out of the repository, held to one byte budget and
// rendered into the <project_instructions> block. Discovery never fails: an unusable file is a
// warning line.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_project_instructions {

namespace nested {
class NestedProjectInstructions;
}

inline constexpr size_t INSTRUCTION_BUDGET = 32768;
inline constexpr std::array<std::string_view, 3> INSTRUCTION_FILE_NAMES = {"AGENTS.override.md", "AGENTS.md",
                                                                           "CLAUDE.md"};

// Runs git with GIT_OPTIONAL_LOCKS=0 added to `env`, so that a look at the repository never
// takes its index lock from under the user's own git commands.
struct GitRunner {
  std::string program = "git";                          // looked up along this process's PATH
  std::map<std::string, std::string, std::less<>> env;  // the rest of the child's environment
  // A git that runs longer is killed and counts as failed: one that waits on a FIFO in `.git`,
  // or on anything else, must not hold the session up for ever.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(20);
  // A stop request ends a git still running, as running too long does: the caller gave up.
  std::stop_token stop;
  // Standard output when git exited 0; none when it could not start, failed or ran too long.
  std::optional<std::string> run(const std::vector<std::string>& args, const std::filesystem::path& cwd) const;
  // The top of the work tree that holds `cwd`, without git's line end; none as for run.
  std::optional<std::string> top(const std::filesystem::path& cwd) const;
};

struct WorkspaceContext {
  std::filesystem::path cwd;   // canonical when that succeeded
  std::filesystem::path root;  // the git work tree's top level, else cwd
  bool is_git = false;

  static WorkspaceContext discover(const std::filesystem::path& cwd, const GitRunner& git);

  friend bool operator==(const WorkspaceContext&, const WorkspaceContext&) = default;
};

struct InstructionFile {
  std::filesystem::path canonical_path;
  std::filesystem::path path;  // as formed, not resolved
  std::string content;
  bool truncated = false;
};

struct InstructionSource {
  std::filesystem::path path;
  std::filesystem::path canonical_path;
  bool truncated = false;

  friend bool operator==(const InstructionSource&, const InstructionSource&) = default;
};

struct DiscoverOptions {
  GitRunner git;
};

struct ProjectInstructionsContext {
  WorkspaceContext workspace;
  std::vector<std::string> warnings;
  std::vector<std::filesystem::path> loaded_paths;
  std::vector<InstructionSource> sources;
  bool block_truncated = false;
  std::optional<std::string> block;
  bool enabled = false;

  // `enabled` false reads nothing at all. Callers pass false for an untrusted workspace.
  static ProjectInstructionsContext discover(const std::filesystem::path& cwd, const std::filesystem::path& global_file,
                                             bool enabled, const DiscoverOptions& options);

  nested::NestedProjectInstructions nested_tracker() const;
};

// One candidate file, refused (none, maybe with a warning appended) or read within `budget`.
std::optional<InstructionFile> read_candidate(const std::filesystem::path& candidate,
                                              const std::optional<std::filesystem::path>& boundary, size_t budget,
                                              std::vector<std::string>& warnings);

// The first usable file of INSTRUCTION_FILE_NAMES in `dir`; bounded by `root` when `dir` lies
// within it.
std::optional<InstructionFile> find_in_directory(const std::filesystem::path& dir, const std::filesystem::path& root,
                                                 size_t budget, std::vector<std::string>& warnings);

}  // namespace dovek_project_instructions
