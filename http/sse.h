#pragma once

// The server-sent events reader of every event stream: the bytes of a response body in, its
// dispatched events out. Lines end in LF, CR LF or CR; a byte-order mark before the first line
// is dropped; lines starting with ":" are comments; "data" lines of one event join with LF and a
// blank line dispatches the event. "id" and "retry" are kept for reconnecting; other fields are
// ignored. An event still open when the body ends is never dispatched.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_http::sse {

struct Event {
  std::string type;  // the "event" field, "message" when none was given
  std::string data;
};

struct Options {
  // Fail on a line that is not UTF-8 instead of passing its bytes on.
  bool require_utf8 = false;
  // Fail once the data of an event (its data lines joined with LF) would hold more bytes than
  // this, or a line, finished or not, is longer than a data line of that much data ("data: "
  // and the data). The outcome does not depend on how the body is cut into pieces.
  std::optional<size_t> max_event_bytes = std::nullopt;
};

class Reader {
 public:
  explicit Reader(Options options = {}) : options_(options) {}

  // Takes the next bytes of the body. The events completed before a failure stay queued; after
  // one, every later call fails with the same text.
  [[nodiscard]] std::expected<void, std::string> feed(std::string_view bytes);

  bool has_event() const { return head_ < ready_; }
  Event pop_event();
  // The next event's data, valid until the next call of any kind; the buffers of taken events
  // are kept for the events that follow, so that a long stream reads its events without
  // allocating. Call only while has_event().
  std::string_view take_event_data();

  // Before reading the body of a reopened stream: the unfinished line and event of the old one
  // are dropped, its id as well; the last event id and the retry delay stay.
  void restart();

  bool failed() const { return failure_.has_value(); }
  // The id of the last dispatched event, sent back when the stream is reopened.
  const std::string& last_id() const { return last_id_; }
  // The reconnection delay the server asked for, in milliseconds.
  std::optional<uint64_t> retry_ms() const { return retry_ms_; }
  // Blank lines that ended an event, with data or without: a sign that the stream moves.
  uint64_t dispatched() const { return dispatched_; }

 private:
  [[nodiscard]] std::expected<void, std::string> line(std::string_view text);
  void dispatch();
  bool line_too_long(size_t bytes) const;
  // The data of the event being read.
  std::string& gathering();
  // A slot more, out of line: every data line takes the path around it.
  [[gnu::noinline]] void add_slot();
  // Once every dispatched event is taken, before the next bytes: the slots start again.
  void rewind();
  std::string too_large() const;

  Options options_;
  std::string pending_;     // bytes of the unfinished line
  bool after_cr_ = false;   // the last line ended in CR; a following LF belongs to it
  bool first_line_ = true;  // a byte-order mark may stand before it
  std::string type_;
  std::string id_;  // the id buffer, taken as the last id at each dispatch
  std::string last_id_;
  std::optional<uint64_t> retry_ms_;
  uint64_t dispatched_ = 0;
  std::optional<std::string> failure_;
  // The events dispatched and not yet taken are slots_[head_, ready_); slots_[ready_] gathers
  // the data of the event being read, each data line followed by LF as the standard keeps it.
  // Slots keep their buffers from one read to the next, so that a long stream reads its events
  // without allocating; take_event_data() hands out a view of a slot's data.
  std::vector<Event> slots_;
  size_t head_ = 0, ready_ = 0;
};

}  // namespace dovek_http::sse
