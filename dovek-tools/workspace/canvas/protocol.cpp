/*
 * Turns the lines printed by a preview server into a watched process state. follow_events reads
 * one line at a time, folds its event into a local State through apply and publishes the result to
 * a PreviewWatch, where others read snapshots or wait for a change. When the lines end or one is
 * unusable, the process is stopped, Exited is published and the watch is closed, in that order.
 */
#include "dovek-tools/workspace/canvas/protocol.h"

#include <functional>
#include <limits>

#include "async/awaitable.h"
#include "async/waiters.h"
#include "dovek-tools/workspace/shell_process/line_channel.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "formats/url.h"

namespace dovek_tools::canvas {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

CanvasError start_failed() { return CanvasError{CanvasError::StartFailed{}}; }

}  // namespace

namespace protocol {

// Any parsing failure becomes the same metadata error. The path is the caller's folder, never
// something read from the text.
std::expected<Identity, CanvasError> metadata(std::string_view text, const std::filesystem::path& folder) {
  auto checked = read_metadata(text, folder);
  if (!checked) return std::unexpected(CanvasError{CanvasError::InvalidMetadata{}});
  return Identity{.id = std::move(checked->id), .title = std::move(checked->title), .path = folder};
}

bool valid_bootstrap(std::string_view text) {
  auto url = dovek_formats::Url::parse(text);
  if (!url) return false;
  if (url->scheme() != "http") return false;
  if (url->host() != "127.0.0.1") return false;
  // The parser drops a port equal to the scheme's default, so 80 never shows; it is below 1024.
  auto port = url->port();
  if (!port || *port < 1024) return false;
  if (!url->username().empty() || url->has_password()) return false;
  if (url->path() != "/_velmora/canvas/open") return false;
  if (url->fragment()) return false;
  const auto& query = url->query();
  if (!query || query->size() != 64) return false;
  for (char c : *query)
    if (!is_hex_digit(c)) return false;
  return true;
}

// True means the state should be published, false that the event is ignored, and an error that
// following must end. For example, Listening sets revision 0, Rebuilding changes only the status,
// and the next Ready makes it revision 1.
std::expected<bool, CanvasError> apply(State& state, const PreviewEvent& event, std::string_view expected_id) {
  switch (event.kind) {
    case PreviewEvent::Kind::Listening:
      // A second announcement, a foreign visual and an unsafe address all end the start.
      if (state.url || event.id != expected_id || !valid_bootstrap(event.url)) return std::unexpected(start_failed());
      state.url = event.url;
      state.revision = 0;
      state.status = Status::Ready;
      return true;
    case PreviewEvent::Kind::Rebuilding:
      if (state.url) state.status = Status::Rebuilding;
      return true;
    case PreviewEvent::Kind::Ready:
      if (!state.url) return true;
      // Incrementing the largest value would wrap to 0, which is the revision of a fresh
      // announcement.
      if (state.revision == std::numeric_limits<uint64_t>::max()) return std::unexpected(start_failed());
      ++state.revision;
      state.status = Status::Ready;
      return true;
    case PreviewEvent::Kind::BuildFailed:
      // A failed build before any address was announced ends the start; afterwards it is only a
      // status, and a later Ready clears it.
      if (!state.url) return std::unexpected(start_failed());
      state.status = Status::Failed;
      return true;
    case PreviewEvent::Kind::Other:
      return false;
  }
  return false;
}

}  // namespace protocol

// The first snapshot exists from the start, so readers can dereference current_ without a null
// check.
PreviewWatch::PreviewWatch()
    : current_(std::make_shared<const Snapshot>()), waiters_(std::make_shared<dovek_async::Waiters>()) {}

ProcessState PreviewWatch::get() const { return current_.load(std::memory_order_acquire)->value; }

uint64_t PreviewWatch::version() const { return current_.load(std::memory_order_acquire)->version; }

bool PreviewWatch::closed() const { return current_.load(std::memory_order_acquire)->closed; }

// The version rises even when the value is the same. Waiters are notified after the change, so
// those woken see the new version.
void PreviewWatch::publish(ProcessState state) {
  // Copied, not moved: a change that lost a race is applied again.
  dovek_async::change_published(current_, [&state](Snapshot& s) {
    s.value = state;
    ++s.version;
    return true;
  });
  waiters_->notify_all();
}

// Closing leaves the version alone, which is why changed tests closed separately.
void PreviewWatch::close() {
  dovek_async::change_published(current_, [](Snapshot& s) {
    s.closed = true;
    return true;
  });
  waiters_->notify_all();
}

// Take seen from version() before calling get(): a publish in between then causes just one extra
// wake-up, whereas the reverse order could miss it. Once closed, this returns at once, so a
// waiting loop must also check closed().
dovek_async::Async<void> PreviewWatch::changed(uint64_t seen) const {
  std::function<bool()> moved = [this, seen] {
    auto s = current_.load(std::memory_order_acquire);
    return s->closed || s->version != seen;
  };
  co_await dovek_async::wait_until(waiters_, std::move(moved));
}

namespace protocol {

dovek_async::Async<void> follow_events(std::shared_ptr<shell_process::StructuredLineReceiver> lines,
                                       std::string expected_id, std::shared_ptr<PreviewWatch> state,
                                       std::shared_ptr<shell_process::ShellProcessManager> shell, uint64_t process_id) {
  State s;
  for (;;) {
    auto receiving = lines->receive();
    auto line = co_await std::move(receiving);
    if (!line) break;
    auto event = read_preview_event(*line);
    if (!event || event->version != 1) break;
    auto handled = apply(s, *event, expected_id);
    if (!handled) break;
    // Ignored events publish nothing, so they wake no waiter.
    if (!*handled) continue;
    if (s.url)
      state->publish(ProcessState{ProcessState::Ready{.url = *s.url, .revision = s.revision, .status = s.status}});
    else state->publish(ProcessState{ProcessState::Starting{}});
  }
  // The first unusable line ends the following: later lines are never read.
  lines.reset();
  // The shell may be null, in which case only the state is finished. The result of the stop is
  // discarded, so Exited is published whether or not it succeeded.
  if (shell) {
    auto stopping = shell->stop_process(process_id);
    (void)co_await std::move(stopping);
  }
  // Published only after the stop has been awaited, and before the close, so Exited is the last
  // value this follower leaves in the watch.
  state->publish(ProcessState{ProcessState::Exited{}});
  state->close();
}

}  // namespace protocol

}  // namespace dovek_tools::canvas
