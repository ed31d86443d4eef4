#pragma once

// The streamed body of an accepted chat request as events: end marker, malformed chunks skipped,
// gateway error objects turned into engine errors, cancellation ending the stream.

#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "dovek-core/error.h"
#include "dovek-core/gateway/chat.h"
#include "dovek-core/gateway/chat/envelope.h"
#include "dovek-core/gateway/chat/read_pace.h"
#include "formats/json_doc.h"
#include "http/client.h"
#include "http/sse.h"

namespace dovek_core::gateway::chat::stream {

using Item = std::variant<ChatChunkEvent, DovekError>;

// The most data one event may carry: what it brings goes back to the gateway in the next request,
// whose whole body may not be larger. A longer event, or a line that never ends, fails the stream
// when its bytes pass the bound instead of growing memory until the inactivity window ends.
inline constexpr size_t kMaxEventBytes = envelope::kBodyLimit;

// What a reader of many events keeps from one to the next, so that decoding one allocates only
// for what its events take: the parsed text and the chunk read from it.
struct DecodeScratch {
  dovek_formats::json::Doc doc;
  wire::ChatChunk chunk;
};

class ChunkStream {
 public:
  // `stop` should be the token the response was sent with, so a silent gateway wakes too.
  ChunkStream(dovek_http::Response response, std::stop_token stop);

  // The next event or error; nothing at the end. Blocks while the gateway is silent.
  std::optional<Item> next();
  // The same, awaited on the caller's loop: a silent gateway holds no thread.
  dovek_async::Async<std::optional<Item>> next_async();
  // What the next read gives when it needs no bytes (an item of a burst already read, or the
  // end); none when it would wait for the gateway.
  std::optional<std::optional<Item>> next_ready() { return answer_now(); }
  // From now on, a read that brings bytes is followed by the next no sooner than `pace` says;
  // meanwhile the gateway's bytes wait in the socket. A stop request ends the wait. The text
  // of one read goes on as one delta, unless `keep_deltas` asks for each as the gateway sent it.
  void pace_reads(ReadPace pace, bool keep_deltas = false) {
    pace_ = std::move(pace);
    keep_deltas_ = keep_deltas;
  }
  bool paced() const { return static_cast<bool>(pace_); }
  bool merges_paced_text() const { return paced() && !keep_deltas_; }

 private:
  // The answer the stream has without reading (an item, or the end); none when it needs bytes.
  std::optional<std::optional<Item>> answer_now();
  // The first event decoded and not handed out, taken into `answer`; false when there is none.
  bool take_queued(std::optional<std::optional<Item>>& answer);
  // Takes one read of the body; the answer when the read settles one.
  std::optional<std::optional<Item>> take(std::expected<std::optional<std::string>, dovek_http::Error> chunk);

  dovek_http::Response response_;
  std::stop_token stop_;
  dovek_http::sse::Reader reader_{{.require_utf8 = true, .max_event_bytes = kMaxEventBytes}};
  // The events decoded and not yet handed out, from `queue_head_` on: the vector keeps its room
  // from one read to the next.
  std::vector<ChatChunkEvent> queue_;
  size_t queue_head_ = 0;
  // Each event is decoded through this, which keeps its room from event to event.
  DecodeScratch scratch_;
  std::optional<std::string> reader_error_;
  bool body_ended_ = false;
  bool finished_ = false;
  ReadPace pace_;
  bool keep_deltas_ = false;
  std::chrono::steady_clock::time_point next_read_{};
};

// One event's data: the events of its chunk appended to `events`, or the error of an error
// object. The end marker (a finish with no reason) and an error object set `ended`; a malformed
// chunk gives nothing and a warning.
std::optional<DovekError> decode_event(std::string_view data, std::vector<ChatChunkEvent>& events, bool& ended);
// The same, through `scratch`. `data_is_utf8`: the data was checked as UTF-8 already, as a reader
// that requires it checks it.
std::optional<DovekError> decode_event(std::string_view data, std::vector<ChatChunkEvent>& events, bool& ended,
                                       DecodeScratch& scratch, bool data_is_utf8 = false);

// The failure kind of an error object sent in the stream.
ModelStreamFailure stream_failure_kind(const dovek_formats::json::Value& error_member);

}  // namespace dovek_core::gateway::chat::stream
