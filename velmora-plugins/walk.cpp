/*
 * Walks a directory tree depth first and hands every entry to a callback, which can end the walk
 * by returning an error. The start is visited at depth 0, then the recursion lists each directory
 * one level deeper.
 */
#include "velmora-plugins/walk.h"

#include "fs/entry.h"

namespace velmora_plugins::walk {

namespace {

using Visit = std::function<std::expected<void, error::Error>(const Entry&)>;

[[nodiscard]] std::expected<void, error::Error> walk_below(const std::filesystem::path& dir,
                                                           const std::string& relative, uint32_t depth,
                                                           uint32_t max_depth, const Visit& visit) {
  auto reader = dovek_fs::file::DirReader::open(dir);
  if (!reader) return std::unexpected(error::Error::unsupported_file());
  while (true) {
    auto next = reader->next();
    if (!next) return std::unexpected(error::Error::unsupported_file());
    // An empty result without an error is the end of the directory.
    if (!*next) return {};
    const std::filesystem::path path = dir / (*next)->name;
    const std::string child = relative.empty() ? (*next)->name : relative + "/" + (*next)->name;
    auto info = dovek_fs::file::symlink_status(path);
    if (!info) return std::unexpected(error::Error::unsupported_file());
    if (auto ok = visit(Entry{path, child, depth, *info}); !ok) return ok;
    // The metadata is that of the link itself, so a link to a directory is visited but not
    // entered. Entries at `max_depth` are visited but not opened, so a caller that wants to notice
    // deeper ones must ask for one level more.
    if (S_ISDIR(info->st_mode) && depth < max_depth)
      if (auto ok = walk_below(path, child, depth + 1, max_depth, visit); !ok) return ok;
  }
}

}  // namespace

std::expected<void, error::Error> walk(const std::filesystem::path& start, uint32_t max_depth, const Visit& visit) {
  auto info = dovek_fs::file::symlink_status(start);
  if (!info) return std::unexpected(error::Error::unsupported_file());
  const std::string relative;
  if (auto ok = visit(Entry{start, relative, 0, *info}); !ok) return ok;
  if (!S_ISDIR(info->st_mode) || max_depth == 0) return {};
  return walk_below(start, relative, 1, max_depth, visit);
}

}  // namespace velmora_plugins::walk
