/*
 * Turns bytes from a terminal descriptor into input events: next() reads and feeds the parser, and
 * ready_ holds the resulting events in order until next() or try_next() takes them one by one.
 * Once the input ends, events still in ready_ are handed out before next() returns none.
 */
#include "dovek-tui/app/terminal_input.h"

#include <unistd.h>

#include "async/fd_stream.h"
#include "async/race.h"

namespace dovek_tui::app::terminal_input {

// Reads through a duplicate, so closing the stream's descriptor leaves the caller's `fd` open.
TerminalInput::TerminalInput(dovek_async::Executor ex, int fd)
    : stream_(std::make_unique<dovek_async::FdStream>(std::move(ex), ::dup(fd))) {}

TerminalInput::~TerminalInput() = default;

std::optional<custom_terminal::input::Event> TerminalInput::try_next() {
  if (ready_.empty()) return std::nullopt;
  auto ev = std::move(ready_.front());
  ready_.pop_front();
  return ev;
}

dovek_async::Async<std::optional<custom_terminal::input::Event>> TerminalInput::next() {
  char buf[4096];
  while (ready_.empty()) {
    if (ended_ || !stream_->is_open()) co_return std::nullopt;
    if (parser_.pending()) {
      // Either more bytes arrive soon, or the pending Esc stands alone.
      std::optional<bool> readable;
      auto wait = [&]() -> dovek_async::Async<void> {
        auto ec = co_await stream_->wait_readable();
        readable = !ec;
      };
      auto idx = co_await dovek_async::first_of(wait(), dovek_async::sleep_for(kEscWait));
      // `readable` is set even when the wait fails, so an unset value means nothing arrived within
      // kEscWait and the pending bytes are flushed as they stand; a failed wait goes on to
      // read_some.
      if (idx == 1 && !readable) {
        for (auto& e : parser_.flush_pending()) ready_.push_back(std::move(e));
        continue;
      }
    }
    auto r = co_await stream_->read_some(buf, sizeof buf);
    if (r.cancelled()) dovek_async::throw_cancelled();
    if (r.error || r.end) {
      ended_ = true;
      for (auto& e : parser_.flush_pending()) ready_.push_back(std::move(e));
      break;
    }
    for (auto& e : parser_.feed(std::string_view(buf, r.bytes))) ready_.push_back(std::move(e));
  }
  co_return try_next();
}

}  // namespace dovek_tui::app::terminal_input
