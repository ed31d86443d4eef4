#pragma once

// The terminal's events, read beside a loop while it only waits, so that one read stays pending
// across the loop's wake-ups instead of one started and cancelled at each: a loop that another
// source wakes without pause (the events of a stream that outruns the screen) would otherwise
// cancel every read before the reactor reports the key. Whatever reads the terminal itself while
// the loop goes on runs with the reader stopped.

#include <deque>
#include <memory>
#include <optional>

#include "async/fwd.h"
#include "async/task.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/session/owner.h"

namespace dovek_async {
class Wakeup;
}  // namespace dovek_async

namespace dovek_chat::app::composer::key_reader {

class KeyReader {
 public:
  // Each event read, and the end of input, notifies `wake`.
  KeyReader(terminal_input::TerminalInput& in, std::shared_ptr<dovek_async::Wakeup> wake);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Starts the reader on `ex` unless it runs or the input has ended.
  void start(dovek_async::Executor ex);
  // The first event read and not yet taken.
  std::optional<dovek_tui::custom_terminal::input::Event> take();
  // Whether the input ended and every event read was taken.
  bool ended() const;
  // The reader ended, and what it read and the loop has not taken goes back to the terminal's
  // input, first in line.
  dovek_async::Async<void> stop();

 private:
  // Filled by the reader, a task of the loop's own executor, and emptied by the loop.
  struct Box {
    std::deque<dovek_tui::custom_terminal::input::Event> keys;
    bool ended = false;
    dovek_chat::session::LoopOwner owner;
  };
  static dovek_async::Async<void> read(terminal_input::TerminalInput& in, std::shared_ptr<Box> box,
                                       std::shared_ptr<dovek_async::Wakeup> wake);

  terminal_input::TerminalInput& in_;
  std::shared_ptr<dovek_async::Wakeup> wake_;
  std::shared_ptr<Box> box_;
  std::optional<dovek_async::TaskHandle<void>> task_;
  bool ended_ = false;
};

}  // namespace dovek_chat::app::composer::key_reader
