#pragma once

// The folders a parent host grants its server: replaced as a whole at each update of the parent,
// read by sessions as they admit their working folders.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dovek-app-server/workspace/error.h"

namespace dovek_app_server::workspace::parent {

inline constexpr size_t kMaxParentRoots = 256;

class ParentRoots {
 public:
  // The folders still live (existing, and still their own canonical path), in list order.
  std::vector<std::filesystem::path> snapshot() const;
  // Whether a live folder of the list holds `path` (a canonical path).
  bool contains(const std::filesystem::path& path) const;
  // Each text must be the canonical path of an existing folder; the list becomes exactly the
  // outermost of them, sorted. On failure the list stays as it was.
  [[nodiscard]] std::expected<void, WorkspaceError> replace(const std::vector<std::string>& paths);

 private:
  using List = std::vector<std::filesystem::path>;
  // Replaced whole and read from many sessions' loops and the blocking pool: each reader keeps the
  // list it loaded.
  std::atomic<std::shared_ptr<const List>> roots_{std::make_shared<const List>()};
};

// The folders of `paths` that exist, sorted by components, without repeats and without any that
// lies inside another.
std::vector<std::filesystem::path> normalize_roots(std::vector<std::filesystem::path> paths);

// The root check: `path` names a folder and is its own canonical form (no link, "." or ".."
// on the way), so a root deleted, replaced by a file or reached through a link admits nothing.
bool is_canonical_dir(const std::filesystem::path& path);

// A checked absolute path resolved to its canonical form.
[[nodiscard]] std::expected<std::filesystem::path, WorkspaceError> resolve_existing(const std::string& path);

}  // namespace dovek_app_server::workspace::parent
