#pragma once

// A child's output read line by line within a bound. What a line too long becomes is the
// caller's rule: the end of the stream, a line passed over (its bytes still shown, so that the
// caller can tell what it was), or a line handed out in pieces.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "async/fwd.h"

namespace dovek_async {
class FdStream;
}

namespace dovek_child_rpc {

struct LineLimits {
  enum class Over {
    Stop,   // the first line too long ends the reading
    Skip,   // a line too long is passed over, and reading goes on after its line feed
    Split,  // a line held longer than `max` goes out in pieces; a whole line, however long, at once
  };
  size_t max = 0;
  // The line feed counts toward `max`.
  bool counts_newline = false;
  Over over = Over::Stop;
  // With Split: how much of the held bytes may go out now (the rest waits for more); all of it
  // when unset.
  size_t (*split_at)(std::string_view held) = nullptr;
};

struct LineEvent {
  enum class Kind {
    Line,       // a whole line, without its line feed
    Overlong,   // bytes of a line too long; with Stop the reading is over
    Part,       // a piece of a line held too long (Split)
    End,        // the end of the stream; `text` is a last line without a line feed, if any
    Failed,     // a read failed: `error`
    Cancelled,  // the awaiting task was cancelled: `error`
  };
  Kind kind = Kind::End;
  // Valid until the next call of next().
  std::string_view text;
  // Overlong with Skip: the line has ended with these bytes (at its line feed or the stream's end).
  bool ended = false;
  std::error_code error;
};

class LineReader {
 public:
  // Reads from `stream`, which must outlive the reader.
  LineReader(dovek_async::FdStream& stream, LineLimits limits) : stream_(stream), limits_(limits) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next event. After End, Failed, Cancelled or Stop's Overlong, every call is End.
  [[nodiscard]] dovek_async::Async<LineEvent> next();
  // Whether a whole line has been read and waits: next() then gives it without reading.
  bool has_line() const;

 private:
  LineEvent held_too_long();

  dovek_async::FdStream& stream_;
  LineLimits limits_;
  std::string buf_;
  size_t start_ = 0;      // where the next line of `buf_` begins
  size_t scanned_ = 0;    // bytes of `buf_` known to hold no line feed
  bool passing_ = false;  // inside a line too long that is being passed over
  bool over_ = false;
  bool ending_ = false;  // the stream has ended; the next event says so
  std::array<char, 8192> chunk_;
};

}  // namespace dovek_child_rpc
