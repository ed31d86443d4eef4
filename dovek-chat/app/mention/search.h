#pragma once

// The workspace listing behind the mention popup and its fuzzy filter.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-chat/app/workspace_entry.h"

namespace dovek_chat::app::mention::search {

inline constexpr size_t kMaxEntries = 20000;

using Entry = WorkspaceEntry;

struct Match {
  std::string path;
  bool is_dir = false;
  uint32_t score = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// Files and directories under `root` in walk order (hidden ones included, ignore files honoured,
// ".git" left out, links not descended), at most 20,000. Blocking: run it off the event loop.
std::vector<Entry> walk_workspace(const std::filesystem::path& root);

// One hit of `rank`: the entry's index and its score.
struct Ranked {
  uint32_t index = 0;
  uint32_t score = 0;
};

// The entries matching `query` as indices, in the order `filter` gives.
std::vector<Ranked> rank(std::string_view query, const std::vector<Entry>& entries, size_t limit);

// The entries matching `query`, best first (score, then shorter path, then walk order), at most
// `limit`. An empty query keeps walk order with score 0.
std::vector<Match> filter(std::string_view query, const std::vector<Entry>& entries, size_t limit);

}  // namespace dovek_chat::app::mention::search
