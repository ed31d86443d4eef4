/*
 * Reads terminal events in a background task into a shared box, from which the loop takes them one
 * at a time in the order read. `start` and `stop` pair up: `stop` clears the task handle, and
 * until then another `start` does nothing, even when the task has finished. The end of input is
 * latched in `ended_`, so it outlasts the reset of the box in `stop`.
 */
#include "dovek-chat/app/composer/key_reader.h"

#include <iterator>
#include <utility>
#include <vector>

#include "async/channel.h"

namespace dovek_chat::app::composer::key_reader {

namespace input = dovek_tui::custom_terminal::input;

KeyReader::KeyReader(terminal_input::TerminalInput& in, std::shared_ptr<dovek_async::Wakeup> wake)
    : in_(in), wake_(std::move(wake)), box_(std::make_shared<Box>()) {}

// Destruction aborts without waiting, so the task may unwind later; it holds the box and the
// wakeup by shared pointer, not through this object.
KeyReader::~KeyReader() {
  if (task_ && !task_->is_finished()) task_->abort();
}

void KeyReader::start(dovek_async::Executor ex) {
  if (task_ || ended_ || in_.ended()) return;
  task_.emplace(dovek_async::spawn(std::move(ex), read(in_, box_, wake_)));
}

std::optional<input::Event> KeyReader::take() {
  if (box_->ended) ended_ = true;
  if (box_->keys.empty()) return std::nullopt;
  auto ev = std::move(box_->keys.front());
  box_->keys.pop_front();
  return ev;
}

bool KeyReader::ended() const { return (ended_ || box_->ended || in_.ended()) && box_->keys.empty(); }

dovek_async::Async<void> KeyReader::stop() {
  if (task_) {
    auto task = std::move(*task_);
    task_.reset();
    if (!task.is_finished()) task.abort();
    // Joined before the box is touched, so the reader can add no event while the leftovers are
    // moved out.
    auto op = task.join();
    co_await std::move(op);
  }
  if (box_->ended) ended_ = true;
  box_->ended = false;
  std::vector<input::Event> left(std::make_move_iterator(box_->keys.begin()),
                                 std::make_move_iterator(box_->keys.end()));
  box_->keys.clear();
  if (!left.empty()) in_.push_front(std::move(left));
}

dovek_async::Async<void> KeyReader::read(terminal_input::TerminalInput& in, std::shared_ptr<Box> box,
                                         std::shared_ptr<dovek_async::Wakeup> wake) {
  try {
    for (bool more = true; more;) {
      auto op = in.next();
      auto ev = co_await std::move(op);
      more = ev.has_value();
      box->owner.check("the key reader ran off its loop's thread");
      if (ev) box->keys.push_back(std::move(*ev));
      else box->ended = true;
      wake->notify();
    }
  } catch (...) {
    // Stopped: the read that was cancelled loses no input.
  }
}

}  // namespace dovek_chat::app::composer::key_reader
