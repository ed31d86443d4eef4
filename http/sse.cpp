#include "http/sse.h"

#include <charconv>
#include <cstring>

#include "text/utf8.h"

namespace dovek_http::sse {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// What a data line holds beside its data at most: the field name, the colon and one space.
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kMessageType = "message";
// The most slots kept once their events are taken, and the most room each but the first may
// keep: a burst of many events or a few large ones leaves no more held than that.
constexpr size_t kKeptSlots = 64;
constexpr size_t kKeptSlotBytes = 4 * 1024;
}  // namespace

std::expected<void, std::string> Reader::feed(std::string_view bytes) {
  if (failure_) return std::unexpected(*failure_);
  rewind();
  // The next LF, found once for every line before it (a body of CR line ends is searched once,
  // not once per line); memchr looks at many bytes at a time, where find_first_of("\r\n") makes a
  // call for each byte.
  const char* lf = nullptr;
  bool lf_found = false;
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    if (!lf_found || (lf && lf < bytes.data())) {
      lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      lf_found = true;
    }
    size_t before_lf = lf ? static_cast<size_t>(lf - bytes.data()) : bytes.size();
    const void* cr = std::memchr(bytes.data(), '\r', before_lf);
    size_t end = cr   ? static_cast<size_t>(static_cast<const char*>(cr) - bytes.data())
                 : lf ? before_lf
                      : std::string_view::npos;
    if (end == std::string_view::npos) {
      pending_.append(bytes);
      break;
    }
    after_cr_ = bytes[end] == '\r';
    std::string_view text = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!pending_.empty()) {
      pending_.append(text);
      text = pending_;
    }
    auto taken = line(text);
    pending_.clear();
    if (!taken) {
      failure_ = std::move(taken.error());
      return std::unexpected(*failure_);
    }
  }
  // The unfinished line is held to the bound of a finished one, so that where the body is cut
  // does not matter; a byte-order mark before the first line does not count.
  size_t mark = first_line_ && pending_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  if (line_too_long(pending_.size() - mark)) {
    failure_ = too_large();
    return std::unexpected(*failure_);
  }
  return {};
}

bool Reader::line_too_long(size_t bytes) const {
  return options_.max_event_bytes && bytes > kDataPrefix.size() &&
         bytes - kDataPrefix.size() > *options_.max_event_bytes;
}

std::string Reader::too_large() const {
  return "event stream message exceeds " + std::to_string(*options_.max_event_bytes) + " bytes";
}

std::expected<void, std::string> Reader::line(std::string_view text) {
  if (first_line_) {
    first_line_ = false;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }
  // A blank line, every event's end, is neither too long nor invalid.
  if (text.empty()) {
    dispatch();
    return {};
  }
  if (line_too_long(text.size())) return std::unexpected(too_large());
  if (options_.require_utf8 && !dovek_text::is_valid_utf8(text))
    return std::unexpected("invalid UTF-8 in event stream");
  if (text.front() == ':') return {};
  std::string_view field = text, value;
  if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // The event's data as it is dispatched: its lines so far, each with the LF that joins it to
    // the next, and this one.
    std::string& data = gathering();
    if (options_.max_event_bytes && data.size() + value.size() > *options_.max_event_bytes)
      return std::unexpected(too_large());
    // The value and its LF in one step: one allocation at most, and no call for the LF. The size
    // handed to the operation may be the string's room: it goes by its own.
    const size_t at = data.size(), size = at + value.size() + 1;
    data.resize_and_overwrite(size, [&](char* p, size_t) {
      // A bare "data" line has no value at all, not even a pointer, which memcpy may not take.
      if (!value.empty()) std::memcpy(p + at, value.data(), value.size());
      p[size - 1] = '\n';
      return size;
    });
  } else if (field == "event") {
    type_ = value;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  } else if (field == "retry") {
    // Only ASCII digits; a value past the integer's range is ignored as well.
    uint64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (!value.empty() && ec == std::errc() && end == value.data() + value.size()) retry_ms_ = ms;
  }
  return {};
}

std::string& Reader::gathering() {
  if (ready_ == slots_.size()) [[unlikely]]
    add_slot();
  return slots_[ready_].data;
}

void Reader::add_slot() { slots_.emplace_back(); }

void Reader::dispatch() {
  ++dispatched_;
  // Most streams send no ids, and most events of a slot are of the type its last one was: a
  // comparison spares the copy.
  if (last_id_ != id_) last_id_ = id_;
  if (ready_ < slots_.size() && !slots_[ready_].data.empty()) {
    Event& e = slots_[ready_];
    e.data.pop_back();
    if (!type_.empty()) e.type.swap(type_);
    // Compared inline: a string's comparison with a view is a call, which every event made.
    else if (e.type.size() != kMessageType.size() ||
             std::memcmp(e.type.data(), kMessageType.data(), kMessageType.size()) != 0)
      e.type.assign(kMessageType);
    // The next slot may hold the data of an event taken before.
    if (++ready_ < slots_.size()) slots_[ready_].data.clear();
  }
  type_.clear();
}

void Reader::rewind() {
  if (ready_ == 0 || head_ < ready_) return;
  // The event being read moves to the first slot, into the room that slot already has where it
  // is enough: a stream of large events then gathers each in the same buffer.
  std::string& first = slots_[0].data;
  if (ready_ < slots_.size() && !slots_[ready_].data.empty()) {
    std::string& open = slots_[ready_].data;
    if (first.capacity() >= open.size()) {
      first.assign(open);
      open.clear();
    } else {
      first.swap(open);
    }
  } else {
    first.clear();
  }
  head_ = ready_ = 0;
  if (slots_.size() > kKeptSlots) slots_.resize(kKeptSlots);
  for (size_t i = 1; i < slots_.size(); ++i)
    if (slots_[i].data.capacity() > kKeptSlotBytes) std::string().swap(slots_[i].data);
}

Event Reader::pop_event() {
  Event e = std::move(slots_[head_]);
  ++head_;
  return e;
}

std::string_view Reader::take_event_data() { return slots_[head_++].data; }

void Reader::restart() {
  // The id of an event the old body ended inside names nothing received: taken as the last id at
  // the next dispatch, the stream would resume past the very event the server sends again.
  id_ = last_id_;
  pending_.clear();
  after_cr_ = false;
  first_line_ = true;
  if (ready_ < slots_.size()) slots_[ready_].data.clear();
  type_.clear();
}

}  // namespace dovek_http::sse
