#pragma once

// A value published whole: readers load an immutable snapshot and never wait; writers replace it.
// For state read from many threads and changed rarely.

#include <atomic>
#include <memory>
#include <utility>

namespace dovek_async {

template <class T>
using Published = std::atomic<std::shared_ptr<const T>>;

// Publishes `made` unless a value is there already; what the cell holds afterwards. Two first
// callers may each make one: the first one kept serves both.
template <class T>
std::shared_ptr<T> keep_first(std::atomic<std::shared_ptr<T>>& cell, std::shared_ptr<T> made) {
  std::shared_ptr<T> held;
  if (cell.compare_exchange_strong(held, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  return held;
}

// Applies `change` to a copy of the current value and publishes the copy; `change` tells whether
// it changed anything (nothing is published when not). A change that raced another is applied
// again to what the other published. Whether it published.
template <class T, class F>
bool change_published(Published<T>& cell, F change) {
  auto current = cell.load(std::memory_order_acquire);
  for (;;) {
    auto next = std::make_shared<T>(*current);
    if (!change(*next)) return false;
    if (cell.compare_exchange_weak(current, std::shared_ptr<const T>(std::move(next)), std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return true;
  }
}

}  // namespace dovek_async
