#pragma once

// The project a working directory belongs to: all worktrees of one repository share its common
// git folder and so one project scope; outside a repository each directory is a project of its
// own.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "memory/error.h"

namespace dovek_memory::identity {

// The longest name part of a key, in characters.
inline constexpr size_t kKeyNameChars = 48;

// How long git may take to name a directory's repository: one that never answers (a FIFO in
// `.git`, a hook that waits) must not hold every session that starts there for ever.
inline constexpr std::chrono::seconds kGitTimeLimit{20};

struct ProjectMemoryIdentity {
  // The repository's common git folder, or the canonical directory outside any repository.
  std::filesystem::path canonical_root;
  // The readable name, "-" and 24 lowercase hexadecimal digits of the root's SHA-256.
  std::string key;

  // Canonicalises `dir` (its failure is the only error) and asks git for the common git folder;
  // any failure of git makes the canonical directory itself the root. Git running past
  // `limit`, or still running when `stop` is requested (its caller gave up), is killed, and
  // that counts as its failure.
  [[nodiscard]] static std::expected<ProjectMemoryIdentity, MemoryError> resolve(
      const std::filesystem::path& dir, std::stop_token stop = {},
      std::chrono::steady_clock::duration limit = kGitTimeLimit);
  // The same with git given at most `limit`: none when the directory cannot be canonicalised or
  // git does not answer in time, so that a hung git (a hook, a repository on a FIFO) leaves the
  // directory without a project rather than its caller waiting.
  [[nodiscard]] static std::optional<ProjectMemoryIdentity> resolve_within(const std::filesystem::path& dir,
                                                                           std::chrono::steady_clock::duration limit);
  [[nodiscard]] static ProjectMemoryIdentity from_canonical_root(std::filesystem::path canonical_root);

  friend bool operator==(const ProjectMemoryIdentity&, const ProjectMemoryIdentity&) = default;
};

}  // namespace dovek_memory::identity
