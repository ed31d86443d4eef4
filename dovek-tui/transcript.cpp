/*
 * Keeps entries_ and sizes_ in step, index for index, with total_bytes_ as their running sum.
 * Adding or replacing an entry measures its text, updates the sum and then lets apply_budget drop
 * entries from the front. Only span text is counted, not styles or the JSON result.
 */
#include "dovek-tui/transcript.h"

#include <algorithm>
#include <limits>

namespace dovek_tui::transcript {

namespace {

size_t text_bytes(const std::vector<custom_terminal::buffer::Line>& lines) {
  size_t n = 0;
  for (const auto& l : lines)
    for (const auto& s : l.spans)
      n = n > std::numeric_limits<size_t>::max() - s.text.size() ? SIZE_MAX : n + s.text.size();
  return n;
}

}  // namespace

void PagerReplacementStore::push(PagerReplacement entry) {
  const size_t bytes = text_bytes(entry.lines);
  total_bytes_ = total_bytes_ > std::numeric_limits<size_t>::max() - bytes ? SIZE_MAX : total_bytes_ + bytes;
  entries_.push_back(std::move(entry));
  sizes_.push_back(bytes);
  apply_budget();
}

void PagerReplacementStore::replace(size_t index, PagerReplacement entry) {
  // An index past the end is ignored. Eviction at the end of this call can shift the remaining
  // entries, so an index kept from before may then name another one.
  if (index >= entries_.size()) return;
  const size_t bytes = text_bytes(entry.lines);
  // The sum may have been capped at SIZE_MAX, so the subtraction is bounded to keep it from
  // wrapping below zero.
  total_bytes_ -= std::min(total_bytes_, sizes_[index]);
  total_bytes_ = total_bytes_ > std::numeric_limits<size_t>::max() - bytes ? SIZE_MAX : total_bytes_ + bytes;
  entries_[index] = std::move(entry);
  sizes_[index] = bytes;
  apply_budget();
}

void PagerReplacementStore::apply_budget() {
  if (total_bytes_ <= kPagerBudgetBytes) return;
  size_t drop = 0;
  // `drop + 1` spares the last entry, so a single entry above the budget stays and the total stays
  // above it too.
  while (drop + 1 < entries_.size() && total_bytes_ > kPagerBudgetBytes) {
    total_bytes_ -= std::min(total_bytes_, sizes_[drop]);
    ++drop;
  }
  if (drop == 0) return;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<ptrdiff_t>(drop));
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<ptrdiff_t>(drop));
  evicted_ = true;
}

void PagerReplacementStore::clear() {
  entries_.clear();
  sizes_.clear();
  total_bytes_ = 0;
  evicted_ = false;
}

// The binary search needs entries in ascending order of start; push appends without sorting, so
// callers have to add them in that order.
const PagerReplacement* PagerReplacementStore::find(size_t start) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), start,
                             [](const PagerReplacement& e, size_t s) { return e.start < s; });
  return it != entries_.end() && it->start == start ? &*it : nullptr;
}

PagerReplacementStore PagerReplacementStore::kept_through(size_t last) const {
  PagerReplacementStore out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].start > last) continue;
    out.entries_.push_back(entries_[i]);
    out.sizes_.push_back(sizes_[i]);
    out.total_bytes_ =
        out.total_bytes_ > std::numeric_limits<size_t>::max() - sizes_[i] ? SIZE_MAX : out.total_bytes_ + sizes_[i];
  }
  // The copy still reports that older entries were lost before it was made.
  out.evicted_ = evicted_;
  return out;
}

}  // namespace dovek_tui::transcript
