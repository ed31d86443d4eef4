#pragma once

// A server-sent events reader: bytes in, the data of each dispatched event out. Lines end in
// LF, CR LF or CR; "data" lines of one event join with LF; other fields and comments are
// ignored. Each complete line must be UTF-8.

#include <deque>
#include <expected>
#include <string>
#include <string_view>

namespace dovek_core::gateway::sse {

class Decoder {
 public:
  // Takes the next bytes of the body; fails on a line that is not UTF-8 (the reader is then
  // finished).
  std::expected<void, std::string> feed(std::string_view bytes);
  // The body ended: an event without its blank line is dropped, as the standard says.
  void finish() {}

  bool has_event() const { return !events_.empty(); }
  std::string pop_event();

 private:
  void line(std::string_view line);

  std::string pending_;   // bytes of the unfinished line
  bool skip_lf_ = false;  // the last line ended in CR; a following LF belongs to it
  bool bom_checked_ = false;
  std::string data_;
  bool has_data_ = false;
  std::deque<std::string> events_;
};

}  // namespace dovek_core::gateway::sse
