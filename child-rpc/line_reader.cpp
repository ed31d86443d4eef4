/*
 * Turns the chunks read from a stream into one event per call of next(). Bytes gather in buf_, and
 * next() serves what is held there before it reads again. An event's text is a view into buf_ or
 * chunk_, so both change only in a later call, after the caller is done with the text. The flags
 * passing_, ending_ and over_ carry the state of a long line and of the stream from one call to
 * the next.
 */
#include "child-rpc/line_reader.h"

#include <algorithm>

#include "async/awaitable.h"
#include "async/fd_stream.h"

namespace dovek_child_rpc {

namespace {

// A buffer that held a long line is given back once it is nearly empty again.
constexpr size_t kKeptCapacity = 1024 * 1024;

LineEvent event(LineEvent::Kind kind, std::string_view text = {}) { return LineEvent{.kind = kind, .text = text}; }

}  // namespace

LineEvent LineReader::held_too_long() {
  std::string_view held = std::string_view(buf_).substr(start_);
  switch (limits_.over) {
    case LineLimits::Over::Stop:
      over_ = true;
      return event(LineEvent::Kind::Overlong, held);
    case LineLimits::Over::Skip:
      passing_ = true;
      start_ = buf_.size();
      return event(LineEvent::Kind::Overlong, held);
    case LineLimits::Over::Split:
      break;
  }
  // A cut of 0 gives an empty Part, which next() does not hand out: it reads more instead.
  size_t cut = limits_.split_at ? limits_.split_at(held) : held.size();
  start_ += cut;
  // Bytes kept back count as unscanned again, as they now begin the next line.
  scanned_ = start_;
  return event(LineEvent::Kind::Part, held.substr(0, cut));
}

bool LineReader::has_line() const {
  // While a long line is being passed over, next() has to read first, so nothing counts as
  // waiting.
  return !over_ && !ending_ && !passing_ && buf_.find('\n', std::max(start_, scanned_)) != std::string::npos;
}

dovek_async::Async<LineEvent> LineReader::next() {
  for (;;) {
    if (over_) co_return event(LineEvent::Kind::End);
    if (ending_) {
      over_ = true;
      co_return event(LineEvent::Kind::End, std::string_view(buf_).substr(start_));
    }
    if (!passing_) {
      // The search resumes after the bytes already looked at, so a line arriving in many reads is
      // not scanned from its start each time.
      size_t nl = buf_.find('\n', std::max(start_, scanned_));
      if (nl != std::string::npos) {
        std::string_view line = std::string_view(buf_).substr(start_, nl - start_);
        start_ = nl + 1;
        scanned_ = start_;
        const size_t counted = line.size() + (limits_.counts_newline ? 1 : 0);
        if (counted <= limits_.max || limits_.over == LineLimits::Over::Split) {
          co_return event(LineEvent::Kind::Line, line);
        }
        if (limits_.over == LineLimits::Over::Stop) over_ = true;
        LineEvent e = event(LineEvent::Kind::Overlong, line);
        e.ended = true;
        co_return e;
      }
      scanned_ = buf_.size();
      // No line feed is held here, so none is counted: with `max` 5, "abcde" may still wait, even
      // when counts_newline is set.
      if (buf_.size() - start_ > limits_.max) {
        LineEvent e = held_too_long();
        if (!e.text.empty() || e.kind != LineEvent::Kind::Part) co_return e;
      }
    }
    buf_.erase(0, start_);
    // The offset moves back with the erased prefix and stops at 0, because a size_t would wrap.
    scanned_ -= std::min(scanned_, start_);
    start_ = 0;
    if (buf_.capacity() > kKeptCapacity && buf_.size() < kKeptCapacity / 2) buf_.shrink_to_fit();

    auto reading = stream_.read_some(chunk_.data(), chunk_.size());
    auto r = co_await std::move(reading);
    if (r.cancelled()) {
      over_ = true;
      co_return LineEvent{.kind = LineEvent::Kind::Cancelled, .error = r.error};
    }
    if (r.end || (!r.error && r.bytes == 0)) {
      ending_ = true;
      if (passing_) {
        passing_ = false;
        LineEvent e = event(LineEvent::Kind::Overlong);
        e.ended = true;
        co_return e;
      }
      continue;
    }
    if (r.error) {
      over_ = true;
      co_return LineEvent{.kind = LineEvent::Kind::Failed, .error = r.error};
    }
    std::string_view data(chunk_.data(), r.bytes);
    if (passing_) {
      size_t nl = data.find('\n');
      // Without a line feed `nl` is npos, and substr then takes the whole chunk.
      LineEvent e = event(LineEvent::Kind::Overlong, data.substr(0, nl));
      if (nl != std::string_view::npos) {
        passing_ = false;
        e.ended = true;
        buf_.append(data.substr(nl + 1));
      }
      co_return e;
    }
    buf_.append(data);
  }
}

}  // namespace dovek_child_rpc
