#pragma once

// The memory of one state root seen from one working directory. A store is built once and then
// only read, so threads share it; every memory file operation goes through it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "memory/error.h"
#include "memory/identity.h"
#include "memory/scope.h"

namespace dovek_memory::store {

// The folder of one scope and its two memory paths.
struct ScopePaths {
  std::filesystem::path dir;
  std::filesystem::path memory_file;  // dir/MEMORY.md
  std::filesystem::path raw_dir;      // dir/raw
};

class MemoryStore {
 public:
  // Without a project identity the store serves the global scope only. `explicit_writes` decides
  // whether reads finish a pending deletion first or refuse the scope.
  MemoryStore(dovek_config::paths::Paths paths, std::optional<identity::ProjectMemoryIdentity> project,
              bool explicit_writes);

  const dovek_config::paths::Paths& paths() const { return paths_; }
  const std::filesystem::path& root() const { return paths_.root(); }
  // root/memories: the global scope's folder and the parent of all memory files.
  const std::filesystem::path& memories_dir() const { return memories_dir_; }
  std::filesystem::path state_file() const { return memories_dir_ / "state.json"; }
  const std::optional<identity::ProjectMemoryIdentity>& project() const { return project_; }
  bool explicit_writes() const { return explicit_writes_; }

  [[nodiscard]] const std::expected<ScopePaths, MemoryError>& scope_paths(MemoryScope scope) const;
  // "global" or "project:" and the key: the scope's key in state.json.
  [[nodiscard]] std::expected<std::string, MemoryError> scope_key(MemoryScope scope) const;
  // "global" or "project-" and the key: the name of the scope's memory lock.
  [[nodiscard]] std::expected<std::string, MemoryError> scope_lock_name(MemoryScope scope) const;
  // The scope's pending-deletion record: dir/pending-forget.json.
  [[nodiscard]] std::expected<std::filesystem::path, MemoryError> pending_forget_file(MemoryScope scope) const;

  // Whether the scope's folder exists, every folder on the way from the state root checked not
  // to be a link or a file.
  [[nodiscard]] std::expected<bool, MemoryError> scope_dir_exists(MemoryScope scope) const;
  // Creates the scope's folders, its raw folder included, owner-only where missing.
  [[nodiscard]] std::expected<void, MemoryError> ensure_scope_dirs(MemoryScope scope) const;

  // The text of the scope's MEMORY.md; none when the folder or the file does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, MemoryError> read_curated_text(MemoryScope scope) const;
  // Replaces the scope's MEMORY.md atomically; a failed folder sync after the replacement is an
  // error too.
  [[nodiscard]] std::expected<void, MemoryError> write_curated(MemoryScope scope, std::string_view text) const;

 private:
  dovek_config::paths::Paths paths_;
  std::optional<identity::ProjectMemoryIdentity> project_;
  bool explicit_writes_;
  // Worked out once: the paths and the project never change, and every read asks for them.
  std::filesystem::path memories_dir_;
  std::filesystem::path project_memories_dir_;
  std::expected<ScopePaths, MemoryError> global_paths_;
  std::expected<ScopePaths, MemoryError> project_paths_;
};

}  // namespace dovek_memory::store
