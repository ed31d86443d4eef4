// libFuzzer target for what the HTTP link reads of an MCP server's event streams: a stream cut
// off, then the body of the reopened one read by the same reader after its restart, each event's
// data decoded as a message. Any bodies must read or fail cleanly; how they are cut into reads,
// and whether events are popped or their data taken, must not change what comes out; after the
// restart the second body must give the events a fresh reader gives it, and nothing of the first
// body's unfinished event may count as received.
//
// The first input byte picks the size of the reads, the second where the first body is cut off;
// the rest are the bodies.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-mcp/client/messages.h"
#include "dovek-mcp/client/pipe_link.h"
#include "http/sse.h"
#include "http/sse_testing.h"

namespace dovek_mcp::client {

namespace {

using Outcome = dovek_http::sse::ReadOutcome;

void read_body(dovek_http::sse::Reader& reader, std::string_view body, size_t piece, bool take, Outcome& out) {
  while (!body.empty() && out.failure.empty()) {
    const size_t n = std::min(piece, body.size());
    auto fed = reader.feed(body.substr(0, n));
    body.remove_prefix(n);
    while (reader.has_event()) {
      if (take) {
        out.events.push_back({"", std::string(reader.take_event_data())});
      } else {
        out.events.push_back(reader.pop_event());
        out.events.back().type.clear();
      }
    }
    if (!fed) out.failure = fed.error();
  }
  out.last_id = reader.last_id();
  out.retry_ms = reader.retry_ms();
  out.dispatched = reader.dispatched();
}

dovek_http::sse::Reader event_reader() { return dovek_http::sse::Reader({.max_event_bytes = kMaxMessageLineBytes}); }

// The first body, then the second after a restart when the first did not fail.
Outcome read_both(std::string_view first, std::string_view second, size_t piece, bool take, Outcome* before = nullptr) {
  auto reader = event_reader();
  Outcome out;
  read_body(reader, first, piece, take, out);
  if (before) *before = out;
  if (!out.failure.empty()) return out;
  reader.restart();
  read_body(reader, second, piece, take, out);
  return out;
}

}  // namespace

}  // namespace dovek_mcp::client

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mcp = dovek_mcp::client;
  if (size < 2) return 0;
  const size_t piece = static_cast<size_t>(data[0] % 7) + 1;
  const std::string_view bodies(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t cut = bodies.size() * data[1] / 256;
  const std::string_view first = bodies.substr(0, cut), second = bodies.substr(cut);

  mcp::Outcome before;
  const mcp::Outcome whole = mcp::read_both(first, second, bodies.size() + 1, false, &before);
  if (whole != mcp::read_both(first, second, piece, false)) std::abort();
  if (whole != mcp::read_both(first, second, piece, true)) std::abort();

  if (before.failure.empty()) {
    auto fresh_reader = mcp::event_reader();
    mcp::Outcome fresh;
    mcp::read_body(fresh_reader, second, bodies.size() + 1, false, fresh);
    const std::vector<dovek_http::sse::Event> after(whole.events.begin() + before.events.size(), whole.events.end());
    if (after.size() != fresh.events.size()) std::abort();
    for (size_t i = 0; i < after.size(); ++i)
      if (after[i].data != fresh.events[i].data) std::abort();
    if (whole.failure != fresh.failure || whole.dispatched != before.dispatched + fresh.dispatched) std::abort();
    // The id the reopened stream resumes after is the second body's own, or else the first's.
    if (!fresh.last_id.empty() && whole.last_id != fresh.last_id) std::abort();
    if (fresh.last_id.empty() && !whole.last_id.empty() && whole.last_id != before.last_id) std::abort();
    if (whole.retry_ms != (fresh.retry_ms ? fresh.retry_ms : before.retry_ms)) std::abort();
  }

  // Each message as the link hands it on.
  for (const auto& event : whole.events) {
    if (event.data.empty()) continue;
    if (auto msg = mcp::decode_message(event.data); msg && msg->result) (void)mcp::is_initialize_result(*msg->result);
  }
  return 0;
}
