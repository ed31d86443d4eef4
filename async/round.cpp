/*
 * Keeps a per-thread chain of open rounds: work left goes to the innermost one, and closing it
 * runs that work in order before the enclosing round becomes current again.
 */
#include "async/round.h"

#include <utility>

namespace dovek_async {

namespace {
thread_local Round* current = nullptr;
}  // namespace

Round::Round() { open(); }

Round::~Round() { close(); }

void Round::open() {
  if (open_) return;
  open_ = true;
  outer_ = current;
  current = this;
}

void Round::close() {
  if (!open_) return;
  // What runs now may leave more: it joins this round's end, which is still now.
  for (size_t i = 0; i < left_.size(); ++i) {
    // Moved out first, since the work may append to left_ and reallocate it, which would leave a
    // reference into it dangling.
    auto left = std::move(left_[i]);
    if (left.call) {
      left.call(left.owner.get());
    } else {
      left.work();
    }
  }
  left_.clear();
  open_ = false;
  current = outer_;
  outer_ = nullptr;
}

bool Round::leave(std::function<void()>& work) {
  if (!current) return false;
  current->left_.push_back({.work = std::move(work), .call = nullptr, .owner = nullptr});
  return true;
}

bool Round::leave(void (*work)(void*), const std::shared_ptr<void>& owner) {
  if (!current) return false;
  current->left_.push_back({.work = nullptr, .call = work, .owner = owner});
  return true;
}

}  // namespace dovek_async
