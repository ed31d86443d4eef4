/*
 * Cuts a byte stream into lines and gathers their data fields into events. Unfinished lines wait
 * in pending_, so input may be split at any byte; a blank line queues the event for pop_event,
 * oldest first.
 */
#include "dovek-core/gateway/sse.h"

#include "text/utf8.h"

namespace dovek_core::gateway::sse {

std::expected<void, std::string> Decoder::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\n' || c == '\r') {
      // The LF of a CR LF may arrive in the next call. Counted as a second line end, it would be a
      // blank line and dispatch the event early.
      skip_lf_ = c == '\r';
      std::string_view text = pending_;
      if (!bom_checked_) {
        bom_checked_ = true;
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      }
      if (!dovek_text::is_valid_utf8(text)) return std::unexpected("invalid UTF-8 in event stream");
      line(text);
      pending_.clear();
      continue;
    }
    pending_.push_back(c);
  }
  return {};
}

void Decoder::line(std::string_view text) {
  if (text.empty()) {
    if (has_data_) events_.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field != "data") return;
  if (has_data_) data_.push_back('\n');
  data_.append(value);
  has_data_ = true;
}

// Call only when has_event() is true.
std::string Decoder::pop_event() {
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace dovek_core::gateway::sse
