// libFuzzer target for the model stream as the chat reads it: a response body through the event
// reader, each event's data decoded into chunk events. Any body must read or fail cleanly; how it
// is cut into reads must not change what comes out; and decoding into the document kept from
// event to event must give what a fresh document gives, and what the value tree gives.
//
// The first input byte picks the size of the reads and the event bound of a second reader, so
// that the bound is met at every place; the rest is the body.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-core/gateway/chat/stream.h"
#include "formats/record.h"
#include "http/sse.h"
#include "http/sse_testing.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_core::gateway::chat::stream {

namespace {

// A skipped chunk is logged; written out for every input, the log would cost more than the reading.
class Silent : public dovek_log::Backend {
 public:
  bool enabled(dovek_log::Level, std::string_view) const override { return false; }
  void write(dovek_log::Level, std::string_view, std::string_view, std::initializer_list<dovek_log::Field>) override {}
};

using Outcome = dovek_http::sse::ReadOutcome;

Outcome read_body(std::string_view body, dovek_http::sse::Options options, size_t piece) {
  dovek_http::sse::Reader reader(options);
  Outcome out;
  while (!body.empty()) {
    size_t n = std::min(piece, body.size());
    auto fed = reader.feed(body.substr(0, n));
    body.remove_prefix(n);
    while (reader.has_event()) out.events.push_back(reader.pop_event());
    if (!fed) {
      out.failure = fed.error();
      break;
    }
  }
  out.last_id = reader.last_id();
  out.retry_ms = reader.retry_ms();
  out.dispatched = reader.dispatched();
  return out;
}

}  // namespace

}  // namespace dovek_core::gateway::chat::stream

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dovek_log::install(std::make_shared<dovek_core::gateway::chat::stream::Silent>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stream = dovek_core::gateway::chat::stream;
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = static_cast<size_t>(knob % 7) + 1;

  const dovek_http::sse::Options chat{.require_utf8 = true, .max_event_bytes = stream::kMaxEventBytes};
  const stream::Outcome whole = stream::read_body(body, chat, body.size() + 1);
  if (whole != stream::read_body(body, chat, piece)) std::abort();

  const dovek_http::sse::Options small{.require_utf8 = (knob & 0x80) != 0,
                                       .max_event_bytes = static_cast<size_t>((knob >> 3) & 0x0F)};
  if (stream::read_body(body, small, body.size() + 1) != stream::read_body(body, small, piece)) std::abort();

  stream::DecodeScratch kept;
  bool ended = false;
  for (const auto& event : whole.events) {
    std::vector<dovek_core::gateway::chat::ChatChunkEvent> in_kept, in_fresh;
    bool ended_fresh = false;
    // The reader required UTF-8, as the stream's does.
    auto error_kept = stream::decode_event(event.data, in_kept, ended, kept, /*data_is_utf8=*/true);
    auto error_fresh = stream::decode_event(event.data, in_fresh, ended_fresh);
    if (in_kept != in_fresh || error_kept.has_value() != error_fresh.has_value()) std::abort();
    if (error_kept && error_kept->to_string() != error_fresh->to_string()) std::abort();
    if (dovek_text::trim_white_space(event.data) == "[DONE]" || event.data.empty()) continue;
    // The same data read through the value tree alone.
    std::vector<dovek_core::gateway::chat::ChatChunkEvent> in_tree;
    bool tree_error = false;
    if (auto value = dovek_formats::json::parse(event.data)) {
      if (value->find("error")) {
        tree_error = true;
      } else if (auto chunk = dovek_formats::from_value<dovek_core::gateway::wire::ChatChunk>(*value)) {
        dovek_core::gateway::chat::append_events(*chunk, in_tree);
      }
    }
    if (in_tree != in_fresh || tree_error != error_fresh.has_value()) std::abort();
  }
  return 0;
}
