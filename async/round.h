#pragma once

// Work left to the end of what a handler is doing, done in the same turn of its loop instead of a
// posted one. A reader that takes a burst and hands each item on holds a round open while it
// does: what the items send is written once, when the round closes, and the loop wakes for no
// second turn to write it. A round is open only between two waits of its holder, never across
// one, so no other handler on the thread ever sees it.

#include <functional>
#include <memory>
#include <vector>

namespace dovek_async {

class Round {
 public:
  // Opens the round on the calling thread.
  Round();
  // Closes it.
  ~Round();
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Before its holder waits: what was left to the round runs now, and the thread has this round
  // no longer open. `open` opens it again once the wait is over.
  void close();
  void open();

  // Leaves `work` to the end of the calling thread's open round: false, and `work` untouched,
  // when no round is open there.
  static bool leave(std::function<void()>& work);
  // The same for `work(owner.get())`: what `owner` holds stays while the work waits. Leaving
  // this takes no allocation, where work that captures a handle of its own takes one each time.
  static bool leave(void (*work)(void*), const std::shared_ptr<void>& owner);

 private:
  struct Left {
    std::function<void()> work;
    void (*call)(void*) = nullptr;
    std::shared_ptr<void> owner;
  };
  bool open_ = false;
  Round* outer_ = nullptr;
  std::vector<Left> left_;
};

}  // namespace dovek_async
