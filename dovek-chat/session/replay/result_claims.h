#pragma once

// Pairs each replayed tool call with the first later result of its id that no call has taken,
// found by id so that calls whose results never came do not each scan the rest.

#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace dovek_chat::session::replay {

class ResultClaims {
 public:
  // `result_id(j)` gives the call id of the result at position j, or none when j holds no result.
  // The ids must outlive this object.
  template <class ResultId>
  std::optional<size_t> claim(size_t i, std::string_view call_id, size_t count, ResultId&& result_id) {
    if (!indexed_) {
      indexed_ = true;
      for (size_t j = 0; j < count; ++j)
        if (std::optional<std::string_view> id = result_id(j)) by_call_[*id].push_back(j);
    }
    auto found = by_call_.find(call_id);
    if (found == by_call_.end()) return std::nullopt;
    // Positions are visited in order: a result at or before `i` can no longer be taken by any call.
    auto& positions = found->second;
    while (!positions.empty() && (positions.front() <= i || consumed_.contains(positions.front())))
      positions.pop_front();
    if (positions.empty()) return std::nullopt;
    const size_t j = positions.front();
    positions.pop_front();
    consumed_.insert(j);
    return j;
  }

  bool consumed(size_t j) const { return consumed_.contains(j); }

 private:
  std::unordered_set<size_t> consumed_;
  bool indexed_ = false;
  std::unordered_map<std::string_view, std::deque<size_t>> by_call_;
};

}  // namespace dovek_chat::session::replay
