/*
 * Keeps a granted list of folders and checks the paths that go into it. `replace` passes each text
 * through `resolve_existing`, compares the result with the text, and stores the normalized list
 * with one atomic store. `snapshot` and `contains` load that list once and test its folders
 * against the disk again, so a grant lapses when its folder goes, without another `replace`.
 */
#include "dovek-app-server/workspace/parent.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "fs/entry.h"
#include "fs/path.h"

namespace dovek_app_server::workspace::parent {

namespace {

bool is_live_folder(const std::filesystem::path& p) {
  auto st = dovek_fs::file::status(p);
  return st && S_ISDIR(st->st_mode);
}

WorkspaceError fs_failure(const dovek_fs::io::IoError& e) {
  if (e.kind() == dovek_fs::io::ErrorKind::NotFound) return {.kind = WorkspaceError::Kind::Missing, .detail = {}};
  return {.kind = WorkspaceError::Kind::Unreadable, .detail = e.message()};
}

WorkspaceError invalid_root(std::string text) {
  return {.kind = WorkspaceError::Kind::Invalid, .detail = std::move(text)};
}

}  // namespace

bool is_canonical_dir(const std::filesystem::path& path) {
  auto real = dovek_fs::file::real_path(path);
  return real && dovek_fs::path::same_components(*real, path) && is_live_folder(*real);
}

std::expected<std::filesystem::path, WorkspaceError> resolve_existing(const std::string& path) {
  if (path.empty()) return std::unexpected(invalid_root("path is required"));
  if (path.size() > 4096) return std::unexpected(invalid_root("path is too long"));
  // System calls take C strings, which end at the first NUL, so such a text would name a shorter
  // path than the one checked.
  if (path.find('\0') != std::string::npos) return std::unexpected(invalid_root("path contains a NUL byte"));
  if (path.front() != '/') return std::unexpected(invalid_root("path must be absolute"));
  auto real = dovek_fs::file::real_path(path);
  if (!real) return std::unexpected(fs_failure(real.error()));
  return std::move(*real);
}

std::vector<std::filesystem::path> normalize_roots(std::vector<std::filesystem::path> paths) {
  std::erase_if(paths, [](const std::filesystem::path& p) { return !is_live_folder(p); });
  // Each folder's components are taken once, for the sort and for the checks after it.
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> keyed;
  keyed.reserve(paths.size());
  // `std::move(p)` is just a cast here: the path is moved inside `emplace_back`, after
  // `components(p)` has been evaluated.
  for (auto& p : paths) keyed.emplace_back(dovek_fs::path::components(p), std::move(p));
  // Plain text order would put `a-b` between `a` and `a/b`, because '-' sorts before '/', and
  // `a/b` would then be compared with the wrong folder.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::vector<std::string>, std::filesystem::path>::first);
  // Sorted by components, the repeats of a folder and the folders inside it come right after it,
  // so only the folder kept last can hold the next one.
  std::vector<std::filesystem::path> out;
  // Points into `keyed`, which must not grow or lose its component lists during the loop.
  const std::vector<std::string>* outer = nullptr;
  for (auto& [components, path] : keyed) {
    // For a, a, a/b, c the second a and a/b begin with the components of the first a and are
    // skipped, leaving a and c.
    if (outer && components.size() >= outer->size() && std::equal(outer->begin(), outer->end(), components.begin()))
      continue;
    out.push_back(std::move(path));
    outer = &components;
  }
  return out;
}

std::vector<std::filesystem::path> ParentRoots::snapshot() const {
  const auto roots = roots_.load();
  std::vector<std::filesystem::path> out;
  for (const auto& r : *roots)
    if (is_canonical_dir(r)) out.push_back(r);
  return out;
}

bool ParentRoots::contains(const std::filesystem::path& path) const {
  const auto roots = roots_.load();
  return std::ranges::any_of(*roots, [&](const std::filesystem::path& r) {
    // The prefix test needs no disk access, so it runs first and spares unrelated roots the
    // file-system calls.
    return dovek_fs::path::starts_with_components(path, r) && is_canonical_dir(r);
  });
}

std::expected<void, WorkspaceError> ParentRoots::replace(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxParentRoots) return std::unexpected(invalid_root("Too many native workspace roots"));
  std::vector<std::filesystem::path> canonical;
  for (const auto& text : paths) {
    auto real = resolve_existing(text);
    if (!real) return std::unexpected(std::move(real.error()));
    if (!dovek_fs::path::same_components(*real, text) || !is_live_folder(*real))
      return std::unexpected(invalid_root("Native workspace roots must be canonical existing directories"));
    canonical.push_back(std::move(*real));
  }
  // Reached once every text has passed, which is why a refusal halfway leaves the old list. An
  // empty input stores an empty list.
  roots_.store(std::make_shared<const List>(normalize_roots(std::move(canonical))));
  return {};
}

}  // namespace dovek_app_server::workspace::parent
