#pragma once

// The memory recall block placed in each turn's model request: the two curated files and a few
// recent observations in a fixed frame, cut to whole lines so that the block stays within
// 10,000 characters. Sizes here are counted in characters (Unicode scalar values).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/store/recall.h"

namespace dovek_memory::store {
class MemoryStore;
}

namespace dovek_memory::recall {

using store::recall::RecentMemoryCandidate;

inline constexpr size_t kContextCharLimit = 10000;
inline constexpr size_t kRecentCharLimit = 2500;
inline constexpr size_t kRecentCandidateLimit = 5;

struct LinesCut {
  std::string_view text;  // a prefix of whole lines
  bool cut;
};
// The longest prefix of whole lines (each with its "\n"; the last may have none) whose
// characters fit the budget.
LinesCut take_whole_lines(std::string_view text, size_t budget);

struct PairFit {
  std::optional<LinesCut> first;
  std::optional<LinesCut> second;
  size_t total;  // characters of both cut texts
};
// Both texts cut into one budget, the second first: the first gets what the second leaves.
PairFit fit_pair(std::optional<std::string_view> first, std::optional<std::string_view> second, size_t budget);

struct SelectedRecent {
  std::vector<RecentMemoryCandidate> global;
  std::vector<RecentMemoryCandidate> project;
};
// The newest five of both scopes, project before global on equal times, without a second copy of
// a text (white space normalised) within one scope.
SelectedRecent select_recent_candidates(const std::vector<RecentMemoryCandidate>& global,
                                        const std::vector<RecentMemoryCandidate>& project);

// One line per candidate: a task account's first line and where to read it, or an observation's
// category and text on one line. None for no candidates.
std::optional<std::string> render_recent(const std::vector<RecentMemoryCandidate>& candidates);

// The block for the coming turn, read afresh from the store; none when there is nothing to show.
// Never fails: a part that cannot be read is left out.
std::optional<std::string> render_memory_context(const store::MemoryStore& store);

// What the block may show, each part absent when it could not be had.
struct ContextParts {
  std::optional<std::string> global;  // MEMORY.md as on disk
  std::optional<std::string> project;
  std::optional<std::string> recent_global;  // rendered
  std::optional<std::string> recent_project;
};
// The block, none when every part is absent or empty.
std::optional<std::string> assemble_memory_context(const ContextParts& parts);

}  // namespace dovek_memory::recall
