#pragma once

// The terminal's key presses, pastes and focus changes as a stream awaited on the runtime. A lone
// Esc is told once no more bytes follow it within a short time, so that it is not taken for the
// start of a sequence; a paste whose end marker does not come ends as a paste of what came once
// the terminal has been silent for `kPasteQuiet`, or at the end of input.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "async/fwd.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_async {
class FdStream;
struct IoResult;
}  // namespace dovek_async

namespace dovek_chat::app::composer::terminal_input {

inline constexpr std::chrono::milliseconds kEscWait{30};

class TerminalInput {
 public:
  // Reads a duplicate of `fd` (the caller keeps its own).
  TerminalInput(dovek_async::Executor ex, int fd);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The next event; none at the end of input or after a read error. Cancelling a wait loses no
  // input: what was read stays for the next call.
  dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> next();
  // Events read elsewhere first (during start-up), handed out before anything else.
  void push_front(std::vector<dovek_tui::custom_terminal::input::Event> events);
  // An event already read, without waiting.
  std::optional<dovek_tui::custom_terminal::input::Event> try_next();
  bool ended() const { return ended_; }
  // Whether more input is already here: events read and not yet handed out, or bytes the terminal
  // has ready to read. Asks without waiting.
  bool more_waiting() const;

 private:
  // One read once the terminal is readable: its blocking mode is a flag of an open file that the
  // shell shares and clears while the chat is stopped, so a read tried at once could block the
  // loop's thread until the next key.
  dovek_async::Async<void> read_when_readable(char* buf, size_t size, std::optional<dovek_async::IoResult>& got);

  int fd_;
  std::unique_ptr<dovek_async::FdStream> stream_;
  dovek_tui::custom_terminal::input::Parser parser_;
  std::deque<dovek_tui::custom_terminal::input::Event> ready_;
  // When bytes were last read: what waits for more bytes is given up a set time after it.
  std::chrono::steady_clock::time_point fed_at_{};
  bool ended_ = false;
};

}  // namespace dovek_chat::app::composer::terminal_input
