/*
 * Maps a memory scope to its folder, state key and lock name, and reads or replaces the scope's
 * MEMORY.md. Both scopes' paths are worked out at construction and a failure is kept as a value,
 * so a store without a project still serves the global scope and reports the error when the
 * project scope is asked for. Reads check the folder chain before opening the file, and writes
 * create the folders first. No method takes a memory lock itself, so a caller that reads, changes
 * and writes must hold one across the steps.
 */
#include "memory/store.h"

#include "fs/atomic.h"
#include "memory/files.h"

namespace dovek_memory::store {

namespace {

[[nodiscard]] std::expected<ScopePaths, MemoryError> paths_of(
    const dovek_config::paths::Paths& paths, const std::optional<identity::ProjectMemoryIdentity>& project,
    MemoryScope scope) {
  std::filesystem::path dir;
  if (scope == MemoryScope::Global) {
    dir = paths.memories_dir();
  } else {
    if (!project) return std::unexpected(MemoryError::ProjectUnavailable{});
    auto d = paths.project_memory_dir(project->key);
    if (!d) return std::unexpected(MemoryError::config_path_error(d.error()));
    dir = std::move(*d);
  }
  ScopePaths p{.dir = dir, .memory_file = dir / "MEMORY.md", .raw_dir = dir / "raw"};
  return p;
}

}  // namespace

// Members are initialised in declaration order, so paths_ and project_ must stay declared ahead of
// the values built from them. The parameters have been moved from by then, which is why the later
// initialisers read the members.
MemoryStore::MemoryStore(dovek_config::paths::Paths paths, std::optional<identity::ProjectMemoryIdentity> project,
                         bool explicit_writes)
    : paths_(std::move(paths)),
      project_(std::move(project)),
      explicit_writes_(explicit_writes),
      memories_dir_(paths_.memories_dir()),
      project_memories_dir_(paths_.project_memories_dir()),
      global_paths_(paths_of(paths_, project_, MemoryScope::Global)),
      project_paths_(paths_of(paths_, project_, MemoryScope::Project)) {}

const std::expected<ScopePaths, MemoryError>& MemoryStore::scope_paths(MemoryScope scope) const {
  return scope == MemoryScope::Global ? global_paths_ : project_paths_;
}

std::expected<std::string, MemoryError> MemoryStore::scope_key(MemoryScope scope) const {
  if (scope == MemoryScope::Global) return std::string("global");
  if (!project_) return std::unexpected(MemoryError::ProjectUnavailable{});
  return "project:" + project_->key;
}

std::expected<std::string, MemoryError> MemoryStore::scope_lock_name(MemoryScope scope) const {
  if (scope == MemoryScope::Global) return std::string("global");
  if (!project_) return std::unexpected(MemoryError::ProjectUnavailable{});
  return "project-" + project_->key;
}

std::expected<std::filesystem::path, MemoryError> MemoryStore::pending_forget_file(MemoryScope scope) const {
  auto p = scope_paths(scope);
  if (!p) return std::unexpected(p.error());
  return p->dir / "pending-forget.json";
}

std::expected<bool, MemoryError> MemoryStore::scope_dir_exists(MemoryScope scope) const {
  const auto& p = scope_paths(scope);
  if (!p) return std::unexpected(p.error());
  const std::filesystem::path* chain[] = {&paths_.root(), &memories_dir_, &project_memories_dir_, &p->dir};
  // The global folder is memories_dir_ itself, so two checks reach it; a project's folder lies two
  // levels further down.
  size_t levels = scope == MemoryScope::Global ? 2 : 4;
  for (size_t i = 0; i < levels; ++i) {
    auto exists = files::dir_exists_checked(*chain[i]);
    // A missing parent answers false and an error is passed on; either way nothing below that
    // parent is looked at.
    if (!exists || !*exists) return exists;
  }
  return true;
}

std::expected<void, MemoryError> MemoryStore::ensure_scope_dirs(MemoryScope scope) const {
  if (auto ok = files::ensure_memory_root(paths_.root()); !ok) return std::unexpected(MemoryError(ok.error()));
  auto p = scope_paths(scope);
  if (!p) return std::unexpected(p.error());
  if (scope == MemoryScope::Project) {
    for (const auto& dir : {paths_.project_memories_dir(), p->dir}) {
      if (auto ok = dovek_fs::atomic::ensure_private_dir(dir); !ok) return std::unexpected(MemoryError(ok.error()));
    }
  }
  if (auto ok = dovek_fs::atomic::ensure_private_dir(p->raw_dir); !ok) {
    return std::unexpected(MemoryError(ok.error()));
  }
  return {};
}

std::expected<std::optional<std::string>, MemoryError> MemoryStore::read_curated_text(MemoryScope scope) const {
  auto p = scope_paths(scope);
  if (!p) return std::unexpected(p.error());
  auto exists = scope_dir_exists(scope);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::nullopt;
  return files::read_private_text(p->memory_file, files::kCuratedLimit);
}

std::expected<void, MemoryError> MemoryStore::write_curated(MemoryScope scope, std::string_view text) const {
  // Checked before any folder is made, so refused text leaves the disk as it was. Text of exactly
  // kCuratedLimit bytes passes.
  if (text.size() > files::kCuratedLimit) return std::unexpected(MemoryError::EntryTooLarge{files::kCuratedLimit});
  if (auto ok = ensure_scope_dirs(scope); !ok) return ok;
  auto p = scope_paths(scope);
  if (!p) return std::unexpected(p.error());
  // An error here doesn't prove that the old text still stands, as `committed` isn't looked at.
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(p->memory_file, text); !ok) {
    return std::unexpected(MemoryError(ok.error().error));
  }
  return {};
}

}  // namespace dovek_memory::store
