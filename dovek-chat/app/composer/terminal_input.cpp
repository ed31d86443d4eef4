#include "dovek-chat/app/composer/terminal_input.h"

#include <unistd.h>

#include "async/fd_stream.h"
#include "async/race.h"

namespace dovek_chat::app::composer::terminal_input {

TerminalInput::TerminalInput(dovek_async::Executor ex, int fd)
    : stream_(std::make_unique<dovek_async::FdStream>(std::move(ex), ::dup(fd))) {}

TerminalInput::~TerminalInput() = default;

void TerminalInput::push_front(std::vector<dovek_tui::custom_terminal::input::Event> events) {
  ready_.insert(ready_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

std::optional<dovek_tui::custom_terminal::input::Event> TerminalInput::try_next() {
  if (ready_.empty()) return std::nullopt;
  auto ev = std::move(ready_.front());
  ready_.pop_front();
  return ev;
}

dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> TerminalInput::next() {
  char buf[4096];
  while (ready_.empty()) {
    if (ended_ || !stream_->is_open()) co_return std::nullopt;
    std::optional<dovek_async::IoResult> got;
    auto read = [&]() -> dovek_async::Async<void> {
      auto op = stream_->read_some(buf, sizeof buf);
      got = co_await std::move(op);
    };
    if (parser_.pending()) {
      // Either more bytes arrive soon, or the pending Esc stands alone.
      auto race = dovek_async::first_of(read(), dovek_async::sleep_for(kEscWait));
      co_await std::move(race);
      if (!got || got->cancelled()) {
        for (auto& e : parser_.flush_pending()) ready_.push_back(std::move(e));
        continue;
      }
    } else {
      auto op = read();
      co_await std::move(op);
    }
    if (got->cancelled()) dovek_async::throw_cancelled();
    if (got->error || got->end) {
      ended_ = true;
      for (auto& e : parser_.flush_pending()) ready_.push_back(std::move(e));
      break;
    }
    for (auto& e : parser_.feed(std::string_view(buf, got->bytes))) ready_.push_back(std::move(e));
  }
  co_return try_next();
}

}  // namespace dovek_chat::app::composer::terminal_input
