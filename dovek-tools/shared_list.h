#pragma once

// A list that several tasks of one tool call append to and the dispatch empties afterwards.

#include <mutex>
#include <utility>
#include <vector>

namespace dovek_tools::shared_list {

template <class T>
class SharedList {
 public:
  void push(T item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  std::vector<T> take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  std::vector<T> snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

}  // namespace dovek_tools::shared_list
