/*
 * Lists a workspace's files and directories and ranks them against a fuzzy query. The walk
 * produces entries with paths relative to the root, and ranking returns indices into that list, so
 * a caller can refilter without copying paths. Filtering is the same ranking with the paths copied
 * out. Indices are valid only for the list that was ranked.
 */
#include "dovek-chat/app/mention/search.h"

#include <sys/stat.h>

#include <algorithm>

#include "dovek-tools/workspace/find/search.h"
#include "dovek-tools/workspace/find/walk.h"
#include "env/environment.h"
#include "fs/entry.h"
#include "text/utf8.h"

namespace dovek_chat::app::mention::search {

namespace find = dovek_tools::find;

std::vector<Entry> walk_workspace(const std::filesystem::path& root) {
  auto env = dovek_env::Environment::capture();
  std::optional<std::string> xdg;
  if (auto v = env.get("XDG_CONFIG_HOME")) xdg = std::string(*v);
  // Dot files are wanted, so hidden entries are included and .git has to be skipped by name.
  // Ignore files and the user's global excludes still apply.
  find::WalkOptions options{.hidden = true,
                            .ignore_files = true,
                            .max_depth = std::nullopt,
                            .global_excludes = find::default_global_excludes(env.home(), xdg),
                            .skip_names = {".git"}};
  std::vector<Entry> out;
  const std::string root_text = root.native();
  find::walk(root, options, [&](const find::WalkEntry& e) {
    // Returning true continues the walk, so an unreadable entry is passed over without ending the
    // listing. Depth 0 is the root itself.
    if (e.error || e.depth == 0) return true;
    bool dir = e.type == find::EntryType::Dir;
    if (e.type == find::EntryType::Symlink) {
      // A link is judged by its target: one to a directory counts as a directory, one to a regular
      // file as a file. Links whose status cannot be read, or that lead to anything else, are left
      // out.
      auto st = dovek_fs::file::status(e.path);
      if (!st) return true;
      if (S_ISDIR(st->st_mode)) dir = true;
      else if (!S_ISREG(st->st_mode)) return true;
    } else if (e.type != find::EntryType::File && !dir) {
      return true;
    }
    std::string_view full = e.path.native();
    std::string_view rel = full;
    if (full.starts_with(root_text)) {
      // With root "/ws", "/ws/src/main.cpp" leaves "/src/main.cpp", and the loop below removes the
      // slash.
      rel = full.substr(root_text.size());
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    }
    if (rel.empty()) return true;
    out.push_back(Entry{.path = dovek_text::lossy_utf8(rel), .is_dir = dir});
    // Ends the walk as soon as the cap is reached.
    return out.size() < kMaxEntries;
  });
  return out;
}

std::vector<Ranked> rank(std::string_view query, const std::vector<Entry>& entries, size_t limit) {
  std::vector<Ranked> out;
  if (entries.empty() || limit == 0) return out;
  // Nothing to score: the first entries are returned in listing order, each with score 0.
  if (query.empty()) {
    size_t n = std::min(limit, entries.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(Ranked{.index = static_cast<uint32_t>(i), .score = 0});
    return out;
  }
  find::FuzzyQuery matcher(query);
  for (size_t i = 0; i < entries.size(); ++i)
    if (auto score = matcher.score(entries[i].path))
      out.push_back(Ranked{.index = static_cast<uint32_t>(i), .score = *score});
  // Higher scores come first, then paths with fewer bytes; the stable sort leaves remaining ties
  // in listing order.
  std::stable_sort(out.begin(), out.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    return entries[a.index].path.size() < entries[b.index].path.size();
  });
  // Cut only after sorting, so the best matches survive and not merely the earliest.
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<Match> filter(std::string_view query, const std::vector<Entry>& entries, size_t limit) {
  std::vector<Match> out;
  for (const auto& r : rank(query, entries, limit))
    out.push_back(Match{.path = entries[r.index].path, .is_dir = entries[r.index].is_dir, .score = r.score});
  return out;
}

}  // namespace dovek_chat::app::mention::search
