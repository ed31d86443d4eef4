#include "dovek-chat/app/composer/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "async/fd_stream.h"
#include "async/race.h"
#include "fs/file.h"

namespace dovek_chat::app::composer::terminal_input {

TerminalInput::TerminalInput(dovek_async::Executor ex, int fd) : fd_(::dup(fd)) {
  // Without a copy of the descriptor (none left to the process) the input has ended.
  if (fd_ >= 0) stream_ = std::make_unique<dovek_async::FdStream>(std::move(ex), fd_);
  else ended_ = true;
}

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

bool TerminalInput::more_waiting() const {
  if (!ready_.empty()) return true;
  if (ended_ || fd_ < 0) return false;
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

dovek_async::Async<void> TerminalInput::read_when_readable(char* buf, size_t size,
                                                           std::optional<dovek_async::IoResult>& got) {
  for (;;) {
    auto ready = stream_->wait_readable();
    if (auto ec = co_await std::move(ready); ec) {
      got = dovek_async::IoResult{.bytes = 0, .error = ec, .end = false};
      co_return;
    }
    auto n = dovek_fs::file::read_some(fd_, buf, size);
    if (n) {
      got = dovek_async::IoResult{.bytes = *n, .error = {}, .end = *n == 0};
      co_return;
    }
    const int err = n.error().raw_os_error().value_or(EIO);
    // Readable but taken by another reader first: wait again.
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    got = dovek_async::IoResult{.bytes = 0, .error = std::error_code(err, std::system_category()), .end = false};
    co_return;
  }
}

dovek_async::Async<std::optional<dovek_tui::custom_terminal::input::Event>> TerminalInput::next() {
  char buf[4096];
  while (ready_.empty()) {
    if (ended_ || !stream_ || !stream_->is_open()) co_return std::nullopt;
    std::optional<dovek_async::IoResult> got;
    auto read = [&]() -> dovek_async::Async<void> {
      auto op = read_when_readable(buf, sizeof buf, got);
      co_await std::move(op);
    };
    if (parser_.pending() || parser_.in_paste()) {
      // Either more bytes arrive soon, or the pending Esc stands alone; a paste whose end marker
      // does not come is given up once the terminal has long been silent, so that the keys after
      // it are keys again. The time counts from the last bytes read, not from this call: a caller
      // whose every wait another source ends sooner (the events of a fast stream) still gets the
      // Esc once its time is over.
      const auto wait = parser_.in_paste() ? dovek_tui::custom_terminal::input::kPasteQuiet : kEscWait;
      const auto deadline = fed_at_ + wait;
      if (dovek_async::SteadyClock::now() >= deadline) {
        for (auto& e : parser_.flush_pending()) ready_.push_back(std::move(e));
        continue;
      }
      auto race = dovek_async::first_of(read(), dovek_async::sleep_until(deadline));
      const size_t won = co_await std::move(race);
      // A read that completed beside the wait's end is taken as it came: its bytes are not lost.
      if (!got || got->cancelled()) {
        // Only the wait's own end gives the bytes up; a cancelled caller leaves them pending for
        // its next call, so that a paste is not cut by whatever else the caller was waiting for.
        if (won != 1) dovek_async::throw_cancelled();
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
    fed_at_ = dovek_async::SteadyClock::now();
    for (auto& e : parser_.feed(std::string_view(buf, got->bytes))) ready_.push_back(std::move(e));
  }
  co_return try_next();
}

}  // namespace dovek_chat::app::composer::terminal_input
