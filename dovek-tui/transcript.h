#pragma once

// The full renderings of committed cells whose scrollback rendering was shortened, kept for the
// transcript view within a byte budget.

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "formats/json_value.h"

namespace dovek_tui::transcript {

inline constexpr size_t kPagerBudgetBytes = 16 * 1024 * 1024;

struct PagerReplacement {
  std::vector<custom_terminal::buffer::Line> lines;
  std::optional<dovek_formats::json::Value> whole_result{};  // tool cells only
  size_t start = 0;                                          // committed transcript lines it stands for, end exclusive
  size_t end = 0;
};

class PagerReplacementStore {
 public:
  // Adds the entry, then drops the oldest ones while the texts exceed the budget; the newest
  // entry always stays.
  void push(PagerReplacement entry);
  // Puts `entry` in place of entry `index`, its size counted anew; then the budget applies as
  // for push (the newest entry stays).
  void replace(size_t index, PagerReplacement entry);
  void clear();

  const std::deque<PagerReplacement>& entries() const { return entries_; }
  // The entry whose range starts at `start`.
  const PagerReplacement* find(size_t start) const;
  size_t total_bytes() const { return total_bytes_; }
  bool evicted() const { return evicted_; }
  // A copy holding the entries that start at or before line `last`, in order; its total is
  // theirs.
  PagerReplacementStore kept_through(size_t last) const;

 private:
  void apply_budget();

  // Double-ended: eviction takes from the front, one entry at a time over a long session.
  std::deque<PagerReplacement> entries_;
  std::deque<size_t> sizes_;
  size_t total_bytes_ = 0;
  bool evicted_ = false;
};

}  // namespace dovek_tui::transcript
