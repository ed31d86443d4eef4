#pragma once

// A list that several tasks of one tool call append to and the dispatch empties afterwards. The
// appenders may run on any thread (a walk on the blocking pool records paths), so an append links
// a node onto an atomic head and the emptying takes the whole chain at once: no lock, and no
// node is ever taken out alone, so a head seen twice is always the same node.

#include <atomic>
#include <utility>
#include <vector>

namespace dovek_tools::shared_list {

template <class T>
class SharedList {
 public:
  SharedList() = default;
  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;
  ~SharedList() { free(head_.exchange(nullptr, std::memory_order_acquire)); }

  void push(T item) {
    auto* node = new Node{std::move(item), head_.load(std::memory_order_relaxed)};
    while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  // Everything appended so far, in the order it was appended.
  std::vector<T> take() {
    Node* chain = head_.exchange(nullptr, std::memory_order_acquire);
    std::vector<T> items;
    for (Node* n = chain; n; n = n->next) items.push_back(std::move(n->item));
    free(chain);
    return {std::make_move_iterator(items.rbegin()), std::make_move_iterator(items.rend())};
  }

 private:
  struct Node {
    T item;
    Node* next;
  };
  static void free(Node* n) {
    while (n) delete std::exchange(n, n->next);
  }
  std::atomic<Node*> head_{nullptr};
};

}  // namespace dovek_tools::shared_list
